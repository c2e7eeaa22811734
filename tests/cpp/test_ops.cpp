// The operation table's value functions, which its compile-time check cannot
// see in every build (see rows_hold in kiv/ops.hpp).
#include <gtest/gtest.h>

#include "kiv/ops.hpp"

TEST(OpTable, EveryRowHasTheValueFunctionsOfItsArity) {
    for (const auto& r : kiv::rt::op_table) {
        EXPECT_EQ(r.unary != nullptr, r.arity == 1) << r.name;
        EXPECT_EQ(r.binary != nullptr, r.arity == 2) << r.name;
    }
}
