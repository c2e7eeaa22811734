#include "py/formula.hpp"

#include <fmt/format.h>

#include "py/shortest.hpp"
#include "py/text.hpp"

namespace pyb = pybind11;

namespace kiv::py {

namespace {

using rt::Op;

// How tightly a form binds, loosest first; an operand that binds more loosely
// than its place asks for is put in parentheses.
enum Binding : int { compare = 1, sum = 2, product = 3, sign = 4, power = 5, atom = 6 };

// A formula shown in a notebook stays readable: a few lines of text. Nesting
// deeper than kDepth is written "…" (a long chain is written from its top).
constexpr std::size_t kNotebookLimit = 400;
constexpr int kDepth = 48;

class Writer {
public:
    Writer(rt::Arena& arena, std::size_t limit) : a_(arena), limit_(limit) {}

    std::string take(rt::NodeId root) {
        write(root, compare);
        return std::move(out_);
    }

private:
    Binding binding(rt::NodeId id) const {
        const rt::Node& n = a_[id];
        switch (n.op) {
            case Op::constant: return std::signbit(n.value) ? sign : atom;
            case Op::neg: return sign;
            case Op::add: return sum;
            case Op::mul: case Op::div: return product;
            case Op::pow: return power;
            case Op::lt: case Op::le: return compare;
            default: return atom;
        }
    }

    // Writes node id where a form binding at least `least` may stand.
    void write(rt::NodeId id, int least) {
        if (out_.size() >= limit_ || depth_ >= kDepth) {
            if (!cut_ || depth_ >= kDepth) out_ += "…";
            cut_ = out_.size() >= limit_;
            return;
        }
        const bool wrap = binding(id) < least;
        if (wrap) out_ += '(';
        ++depth_;
        body(id);
        --depth_;
        if (wrap) out_ += ')';
    }

    void infix(rt::NodeId l, int left, std::string_view op, rt::NodeId r, int right) {
        write(l, left);
        out_ += op;
        write(r, right);
    }

    void call(std::string_view name, const rt::Node& n) {
        out_ += name;
        out_ += '(';
        const rt::NodeId args[3] = {n.a, n.b, n.c};
        for (int k = 0; k < rt::arity(n.op); ++k) {
            if (k > 0) out_ += ", ";
            write(args[k], compare);
        }
        out_ += ')';
    }

    void body(rt::NodeId id) {
        const rt::Node& n = a_[id];
        switch (n.op) {
            case Op::constant: out_ += shortest(n.value); return;
            case Op::var: out_ += a_.names[n.slot]; return;
            case Op::seed: out_ += fmt::format("v[{}]", n.slot); return;
            case Op::neg: out_ += '-'; write(n.a, power); return;
            case Op::add:
                // a - b is recorded as a + -b.
                if (a_[n.b].op == Op::neg) return infix(n.a, sum, " - ", a_[n.b].a, product);
                return infix(n.a, sum, " + ", n.b, product);
            case Op::mul: return infix(n.a, product, "*", n.b, sign);
            case Op::div: return infix(n.a, product, "/", n.b, sign);
            case Op::pow: return infix(n.a, atom, "**", n.b, power);
            case Op::lt: return infix(n.a, sum, " < ", n.b, sum);
            case Op::le: return infix(n.a, sum, " <= ", n.b, sum);
            default: return call(rt::info(n.op).name, n);
        }
    }

    rt::Arena& a_;
    std::size_t limit_;
    std::string out_;
    bool cut_ = false;
    int depth_ = 0;
};

}  // namespace

std::string formula(rt::Arena& arena, rt::NodeId root, std::size_t limit) {
    arena.settle();  // a model that is still naming symbols may have some aside
    return Writer(arena, limit).take(root);
}

pyb::str expression_html(const PyExpression& self) {
    std::string text;
    if (self.expr.is_failed())
        text = "a failed expression";
    else if (!self.owner)
        text = shortest(self.expr.literal);
    else
        text = formula(*self.owner, rt::node_in(*self.owner, self.expr), kNotebookLimit);
    pyb::object escaped = pyb::module_::import("html").attr("escape")(decoded(text));
    return pyb::str("<code>{}</code>").format(escaped);
}

}  // namespace kiv::py
