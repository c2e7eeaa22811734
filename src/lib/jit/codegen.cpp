#include "codegen.hpp"

#include <array>
#include <map>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/ModRef.h>

namespace kiv::jit::detail {

using rt::Op;
using rt::detail::StepKind;

// Accepts a program only if each register operand names an earlier step, so one forward pass can
// compute everything and one backward pass can carry facts from users to operands. It stops at the
// first violation and changes nothing.
Result<void> check_program(const rt::Graph<double>& graph) {
    auto bad = [](std::string what) { return std::unexpected(Failure{errc::jit_module, std::move(what)}); };
    const auto& steps = graph.steps;
    if (steps.size() >= 0xFFFFFFFFull) return bad("too many steps");
    const std::uint64_t inputs = graph.input_count();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        const bool fused = s.kind == StepKind::Fma || s.kind == StepKind::Fnma;
        // The operation field is looked at for plain steps only; a fused step is defined by its
        // kind. The range check comes before any use of the operation as a table index.
        if (!fused) {
            if (s.kind != StepKind::Plain) return bad("unknown step kind");
            if (static_cast<std::size_t>(s.op) >= rt::op_count) return bad("unknown operation");
            if ((s.op == Op::var || s.op == Op::seed) && s.x >= inputs)
                return bad("step reads an input past the input count");
        }
        // Strictly earlier: step 0 can have no register operand at all, and no step can read
        // itself.
        for (auto r : rt::detail::operands(s))
            if (r >= i) return bad(fused ? "fused step reads a later register" : "step reads a later register");
    }
    std::uint64_t total = 0;
    for (auto b : graph.block_sizes) {
        // Bounding each size before it is added keeps a huge one from wrapping the sum round to
        // the right total.
        if (b > graph.output_registers.size()) return bad("block sizes exceed the outputs");
        total += b;
    }
    if (total != graph.output_registers.size()) return bad("block sizes do not add up to the outputs");
    for (auto r : graph.output_registers)
        if (r >= steps.size()) return bad("output register past the steps");
    return {};
}

namespace {

// unary and binary dereference this without a test, so each operation they pass on to math must
// have the libm lowering in rt::info.
std::optional<std::string_view> libm_name(Op op) {
    return rt::info(op).lowering == rt::Lowering::libm ? std::optional(rt::info(op).libm) : std::nullopt;
}

}  // namespace

bool calls_library(Op op) { return libm_name(op).has_value(); }

namespace {

// Steps whose result is computed: a NaN they make is the hardware's, and which
// one that is depends on how the optimiser arranged the instruction.
bool computes(const rt::detail::Step& s) {
    // A fused step counts as computed without its operation being consulted.
    return s.kind != StepKind::Plain || rt::info(s.op).nan == rt::NanBits::standard;
}

}  // namespace

// The computed steps whose NaN must be the standard one, as the interpreter
// gives it everywhere. Whether a value is NaN never depends on which NaN an
// operand is, so a NaN's bits matter only where they can reach an output:
// the output registers, and through neg, abs and the branches of a select.
// pow and hypot also tell a signalling NaN from a quiet one (pow(x, 0) is 1
// only for a quiet x), and the optimiser may turn x * -1 into a negation that
// keeps an input's signalling NaN, so their operands are settled too. All
// other steps keep the cheaper instruction and whatever NaN it makes.
std::vector<bool> settled_nans(const rt::Graph<double>& g) {
    const auto& steps = g.steps;
    std::vector<bool> seen(steps.size(), false);
    for (auto r : g.output_registers) seen[r] = true;
    // Backwards, because operands come before their users: by the time a step is visited, all
    // users that could mark it have been seen. The decrement inside the test lets an empty program
    // and index 0 work with an unsigned counter.
    for (std::size_t i = steps.size(); i-- > 0;) {
        const auto& s = steps[i];
        // A fused step passes no mark on. If it is marked itself, its own result gets settled, and
        // its operands' NaN bits no longer matter.
        if (s.kind != StepKind::Plain) continue;
        switch (s.op) {
            case Op::neg: case Op::abs: if (seen[i]) seen[s.x] = true; break;
            case Op::select:
                // The condition s.x is not marked: it is only compared with zero, so its bits
                // never reach the result.
                if (seen[i]) seen[s.y] = seen[s.z] = true;
                break;
            // Marked even when the step itself is not, since here the operand's kind of NaN can
            // change the numeric result and not just its bits.
            case Op::pow: case Op::hypot: seen[s.x] = seen[s.y] = true; break;
            // Every other operation makes the standard NaN of any NaN operand.
            case Op::constant: case Op::var: case Op::seed: case Op::sign: case Op::sin: case Op::cos:
            case Op::exp: case Op::tan: case Op::log: case Op::log10: case Op::sqrt: case Op::cbrt:
            case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh:
            case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf: case Op::add: case Op::mul:
            case Op::div: case Op::atan2: case Op::max: case Op::min: case Op::lt: case Op::le: break;
        }
    }
    // Steps that merely pass a value on needed a mark for the walk back to their operands. The
    // final set keeps only those that make a NaN of their own.
    for (std::size_t i = 0; i < steps.size(); ++i) seen[i] = seen[i] && computes(steps[i]);
    return seen;
}

namespace {

// Columns a batch may read and write side by side before the kernel
// prefetches them itself: about what the hardware prefetcher follows.
constexpr std::uint64_t kHardwareStreams = 16;

// Where the steps being emitted find the register file, the columns and the point.
struct Frame {
    // An array of slots, each one value of the kernel's width.
    llvm::Value* regs;
    // An array of column pointers, one for each input.
    llvm::Value* in;
    // One array of column pointers for each output block.
    std::array<llvm::Value*, 3> out;
    // Index of the first point in hand; lane l works on point index + l.
    llvm::Value* index;
};

class Emitter {
public:
    Emitter(llvm::Module& m, const KernelLayout& layout, const EmitSettings& s, const VectorProbe& probe)
        : m_(m), ctx_(m.getContext()), b_(ctx_), layout_(layout), s_(s), probe_(probe), w_(s.width) {
        dbl_ = llvm::Type::getDoubleTy(ctx_);
        ptr_ = llvm::PointerType::getUnqual(ctx_);
        i64_ = llvm::Type::getInt64Ty(ctx_);
        // Width 1 uses plain double and not a vector of one lane, so the arithmetic below is
        // written once for both cases.
        vt_ = w_ == 1 ? dbl_ : static_cast<llvm::Type*>(llvm::FixedVectorType::get(dbl_, w_));
        llvm::MDBuilder md(ctx_);
        // Column data and column pointer arrays never overlap: telling the
        // optimiser so lets it keep column pointers in registers across stores.
        auto* root = md.createTBAARoot("kiv columns");
        auto* tdouble = md.createTBAAScalarTypeNode("double", root);
        auto* tpointer = md.createTBAAScalarTypeNode("pointer", root);
        tag_double_ = md.createTBAAStructTagNode(tdouble, tdouble, 0);
        tag_pointer_ = md.createTBAAStructTagNode(tpointer, tpointer, 0);
        // A sibling of the two types above, so a store to a register slot does not force column
        // data or column pointers to be loaded again.
        auto* tregister = md.createTBAAScalarTypeNode("register", root);
        tag_register_ = md.createTBAAStructTagNode(tregister, tregister, 0);
    }

    void emit(std::string_view symbol, const Piece& piece);

private:
    llvm::Value* splat(double k) { return llvm::ConstantFP::get(vt_, k); }

    // A NaN as the standard quiet NaN, every other value as it is.
    llvm::Value* settled(llvm::Value* v) { return b_.CreateSelect(b_.CreateFCmpUNO(v, v), splat(rt::kNaN), v); }

    llvm::LoadInst* load_pointer(llvm::Value* array, llvm::Value* index) {
        auto* slot = b_.CreateInBoundsGEP(ptr_, array, index);
        auto* l = b_.CreateAlignedLoad(ptr_, slot, llvm::Align(8));
        l->setMetadata(llvm::LLVMContext::MD_tbaa, tag_pointer_);
        return l;
    }
    llvm::StoreInst* store_pointer(llvm::Value* value, llvm::Value* array, llvm::Value* index) {
        auto* slot = b_.CreateInBoundsGEP(ptr_, array, index);
        auto* st = b_.CreateAlignedStore(value, slot, llvm::Align(8));
        st->setMetadata(llvm::LLVMContext::MD_tbaa, tag_pointer_);
        return st;
    }
    llvm::LoadInst* load_data(llvm::Type* t, llvm::Value* p) {
        // Only the alignment of a double is claimed, even for a vector: a column may start at any
        // double, and promising more could select instructions that fault.
        auto* l = b_.CreateAlignedLoad(t, p, llvm::Align(8));
        l->setMetadata(llvm::LLVMContext::MD_tbaa, tag_double_);
        return l;
    }
    llvm::StoreInst* store_data(llvm::Value* v, llvm::Value* p) {
        auto* st = b_.CreateAlignedStore(v, p, llvm::Align(8));
        st->setMetadata(llvm::LLVMContext::MD_tbaa, tag_double_);
        return st;
    }
    llvm::Value* u64(std::uint64_t v) { return llvm::ConstantInt::get(i64_, v); }

    // Where a batch's columns are more streams than the hardware prefetcher
    // follows, each read or write of a column asks for the lines of its next
    // block (at least the next line). A prefetch never faults, past a
    // column's end too, and changes no result.
    void prefetch(llvm::Value* column, llvm::Value* index, bool write) {
        const std::uint64_t streams = layout_.inputs + layout_.blocks[0] + layout_.blocks[1] + layout_.blocks[2];
        if (w_ == 1 || streams <= kHardwareStreams) return;
        const std::uint64_t line = 8;  // doubles in a 64-byte line
        for (std::uint64_t ahead = std::max<std::uint64_t>(w_, line); ahead < std::max<std::uint64_t>(2 * w_, 2 * line);
             ahead += line) {
            auto* p = b_.CreateGEP(dbl_, column, b_.CreateAdd(index, u64(ahead)));
            b_.CreateIntrinsic(llvm::Intrinsic::prefetch, {ptr_},
                               {p, b_.getInt32(write ? 1 : 0), b_.getInt32(3), b_.getInt32(1)});
        }
    }

    llvm::Function* math_function(std::string_view name, llvm::Type* t, unsigned arity) {
        std::vector<llvm::Type*> params(arity, t);
        auto* ft = llvm::FunctionType::get(t, params, false);
        // A repeated request for a name finds the declaration already in the module.
        auto* f = llvm::cast<llvm::Function>(m_.getOrInsertFunction(llvm::StringRef(name), ft).getCallee());
        // Pure as far as the kernel is concerned (errno is never read).
        f->setDoesNotThrow();
        f->setWillReturn();
        // With no memory effects, equal calls can be merged and column pointers stay known across
        // a call.
        f->setMemoryEffects(llvm::MemoryEffects::none());
        return f;
    }
    llvm::Value* call(llvm::Function* f, llvm::ArrayRef<llvm::Value*> args) {
        auto* c = b_.CreateCall(f, args);
        // Never let the library-call simplifier rewrite pow(x, 2.0), exp2
        // patterns and the like: the platform function must run.
        c->addFnAttr(llvm::Attribute::NoBuiltin);
        return c;
    }

    // The math library's function on every lane: whole libmvec calls where the
    // user allowed vector math and a variant of that width exists, else one
    // scalar call per lane.
    llvm::Value* math(std::string_view name, llvm::ArrayRef<llvm::Value*> args) {
        // Width 1 calls the scalar function directly and kernels without libmvec go through
        // lanes_call. Otherwise the loop covers the lanes from 0 upwards, each time with the
        // widest variant that fits what is left. With eight lanes and only four-wide variants
        // available, that makes two calls, at lanes 0 and 4.
        const unsigned arity = static_cast<unsigned>(args.size());
        if (w_ == 1) return call(math_function(name, dbl_, arity), args);
        if (!s_.libmvec) return lanes_call(name, args);
        std::vector<llvm::Value*> lane(w_, nullptr);
        unsigned at = 0;
        while (at < w_) {
            unsigned piece = 1;
            std::string vname;
            if (s_.libmvec) {
                struct Variant { unsigned width; char isa; bool ok; };
                // Tried in this order, so wider comes first and, at four lanes, the AVX2 variant
                // before the AVX one.
                const std::array<Variant, 4> variants{{{8, 'e', s_.avx512}, {4, 'd', s_.avx2},
                                                      {4, 'c', s_.avx}, {2, 'b', true}}};
                for (const auto& v : variants) {
                    if (!v.ok || w_ - at < v.width) continue;
                    // Builds the vector ABI name: prefix, instruction set letter, N for unmasked,
                    // lane count, one v for each argument, then the scalar name. For pow with four
                    // lanes on AVX2 that is _ZGVdN4vv_pow.
                    std::string candidate = "_ZGV";
                    candidate += v.isa;
                    candidate += 'N';
                    candidate += std::to_string(v.width);
                    candidate.append(arity, 'v');
                    candidate += '_';
                    candidate += name;
                    // A variant the probe does not know falls through to the next one; if none is
                    // found, piece stays 1 and this lane gets a scalar call.
                    if (probe_(candidate)) {
                        piece = v.width;
                        vname = std::move(candidate);
                        break;
                    }
                }
            }
            if (piece == 1) {
                std::vector<llvm::Value*> scalar;
                for (auto* a : args) scalar.push_back(b_.CreateExtractElement(a, u64(at)));
                lane[at] = call(math_function(name, dbl_, arity), scalar);
                ++at;
                continue;
            }
            // Cuts lanes at to at + piece - 1 out of each argument; at = 4 and piece = 4 give the
            // mask 4, 5, 6, 7.
            std::vector<int> mask;
            for (unsigned k = 0; k < piece; ++k) mask.push_back(static_cast<int>(at + k));
            std::vector<llvm::Value*> parts;
            for (auto* a : args) parts.push_back(b_.CreateShuffleVector(a, mask));
            auto* vt = llvm::FixedVectorType::get(dbl_, piece);
            auto* r = call(math_function(vname, vt, arity), parts);
            for (unsigned k = 0; k < piece; ++k) lane[at + k] = b_.CreateExtractElement(r, u64(k));
            at += piece;
        }
        // The poison start never shows, because the loop above has filled all w_ entries of lane
        // and each is inserted here.
        llvm::Value* v = llvm::PoisonValue::get(vt_);
        for (unsigned k = 0; k < w_; ++k) v = b_.CreateInsertElement(v, lane[k], u64(k));
        return v;
    }

    // Through the library's lane loop: arguments and result pass through
    // scratch vectors in the current function's frame.
    llvm::Value* lanes_call(std::string_view name, llvm::ArrayRef<llvm::Value*> args) {
        auto* f = b_.GetInsertBlock()->getParent();
        auto& scratch = scratch_[f];
        if (scratch[0] == nullptr) {
            llvm::IRBuilder<> eb(&f->getEntryBlock(), f->getEntryBlock().begin());
            for (auto& s : scratch) {
                auto* a = eb.CreateAlloca(vt_);
                a->setAlignment(llvm::Align(64));
                s = a;
            }
        }
        auto* ft = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_, ptr_, i64_}, false);
        auto* callee = llvm::cast<llvm::Function>(
            m_.getOrInsertFunction(lane_symbol(name), ft).getCallee());
        callee->setDoesNotThrow();
        callee->setWillReturn();
        callee->setMemoryEffects(llvm::MemoryEffects::argMemOnly());
        b_.CreateAlignedStore(args[0], scratch[0], llvm::Align(64));
        llvm::Value* second = scratch[0];
        if (args.size() > 1) {
            b_.CreateAlignedStore(args[1], scratch[1], llvm::Align(64));
            second = scratch[1];
        }
        b_.CreateCall(callee, {scratch[0], second, scratch[2], u64(w_)});
        // Lane by lane: each load takes its value from the library's store of
        // that lane, where one wide load over eight narrow stores would wait
        // for all of them to reach the cache.
        llvm::Value* v = llvm::PoisonValue::get(vt_);
        for (unsigned k = 0; k < w_; ++k) {
            auto* l = b_.CreateAlignedLoad(dbl_, b_.CreateConstInBoundsGEP1_64(dbl_, scratch[2], k), llvm::Align(8));
            l->setVolatile(true);
            v = b_.CreateInsertElement(v, l, u64(k));
        }
        return v;
    }

    llvm::Value* unary(Op op, llvm::Value* x) {
        switch (op) {
            case Op::neg: return b_.CreateFNeg(x);
            case Op::abs: return b_.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, x);
            case Op::sign: {
                auto* gt = b_.CreateFCmpOGT(x, splat(0.0));
                auto* lt = b_.CreateFCmpOLT(x, splat(0.0));
                // x - x serves the two cases left over: it is +0 for a zero of either sign and NaN
                // for a NaN. Infinities never get here, as one of the comparisons has taken them.
                return b_.CreateSelect(gt, splat(1.0), b_.CreateSelect(lt, splat(-1.0), b_.CreateFSub(x, x)));
            }
            case Op::sqrt: return b_.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, x);
            case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10:
            case Op::cbrt: case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh:
            case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf:
                return math(*libm_name(op), {x});
            case Op::constant: case Op::var: case Op::seed: case Op::add: case Op::mul: case Op::div:
            case Op::pow: case Op::atan2: case Op::hypot: case Op::max: case Op::min: case Op::lt:
            case Op::le: case Op::select: break;
        }
        // Reached only if step sends an operation to the wrong helper. The switch lists the
        // operations without a default, so a compiler that warns about unhandled enumerators can
        // point at it when one is added.
        throw std::logic_error("not a one-operand operation");
    }

    llvm::Value* binary(Op op, llvm::Value* a, llvm::Value* b) {
        switch (op) {
            case Op::add: return b_.CreateFAdd(a, b);
            case Op::mul: return b_.CreateFMul(a, b);
            case Op::div: return b_.CreateFDiv(a, b);
            case Op::max:
            case Op::min: {
                // Every branch of the scalar definition, chosen per lane.
                auto* unordered = b_.CreateFCmpUNO(a, b);
                // Used when either operand is NaN: the subtraction carries the NaN through, and so
                // does the multiplication.
                auto* nan = b_.CreateFMul(b_.CreateFSub(a, b), splat(0.0));
                // An ordered comparison, so it is false for NaN as well as for equal operands.
                auto* differ = b_.CreateFCmpONE(a, b);
                auto* pick = op == Op::max ? b_.CreateFCmpOGT(a, b) : b_.CreateFCmpOLT(a, b);
                auto* apart = b_.CreateSelect(pick, a, b);
                // Testing a alone is enough, since this branch is taken only when a equals b.
                auto* zero = b_.CreateFCmpOEQ(a, splat(0.0));
                // Equal operands can still be zeros of different sign. For max, +0 + -0 gives +0,
                // and only two negative zeros give -0. For min the sum is taken on negated values:
                // a = +0 and b = -0 give -(-0 - -0) = -0.
                auto* zeros = op == Op::max ? b_.CreateFAdd(a, b)
                                            : b_.CreateFNeg(b_.CreateFSub(b_.CreateFNeg(a), b));
                auto* same = b_.CreateSelect(zero, zeros, a);
                return b_.CreateSelect(unordered, nan, b_.CreateSelect(differ, apart, same));
            }
            // Ordered comparisons, so a NaN operand gives 0.0 here and in le.
            case Op::lt: return b_.CreateSelect(b_.CreateFCmpOLT(a, b), splat(1.0), splat(0.0));
            case Op::le: return b_.CreateSelect(b_.CreateFCmpOLE(a, b), splat(1.0), splat(0.0));
            case Op::pow: case Op::atan2: case Op::hypot: return math(*libm_name(op), {a, b});
            case Op::constant: case Op::var: case Op::seed: case Op::neg: case Op::abs: case Op::sign:
            case Op::sqrt: case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10:
            case Op::cbrt: case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh:
            case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf: case Op::select: break;
        }
        throw std::logic_error("not a two-operand operation");
    }

    // Operands are read one statement each, so that the loads of a part
    // come in the same order whatever compiler built this one.
    void step(const PartStep& ps, const Frame& at) {
        const auto& s = ps.step;
        llvm::Value* v = nullptr;
        if (ps.load != kNoSlot) {
            auto* l = b_.CreateAlignedLoad(vt_, b_.CreateInBoundsGEP(vt_, at.regs, u64(ps.load)), llvm::Align(8));
            l->setMetadata(llvm::LLVMContext::MD_tbaa, tag_register_);
            v = l;
        } else if (s.kind == StepKind::Fma || s.kind == StepKind::Fnma) {
            llvm::Value* y = r_[s.y];
            if (s.kind == StepKind::Fnma) y = b_.CreateFNeg(y);
            llvm::Value* x = r_[s.x];
            llvm::Value* z = r_[s.z];
            v = b_.CreateIntrinsic(llvm::Intrinsic::fma, {vt_}, {y, x, z});
        } else {
            switch (s.op) {
                case Op::constant: v = splat(s.constant()); break;
                case Op::var:
                case Op::seed: {
                    auto* column = load_pointer(at.in, u64(s.x));
                    v = load_data(vt_, b_.CreateInBoundsGEP(dbl_, column, at.index));
                    prefetch(column, at.index, false);
                    break;
                }
                case Op::select: {
                    auto* zero = b_.CreateFCmpOEQ(r_[s.x], splat(0.0));
                    llvm::Value* t = r_[s.y];
                    llvm::Value* f = r_[s.z];
                    v = b_.CreateSelect(zero, f, t);
                    break;
                }
                case Op::neg: case Op::abs: case Op::sign: case Op::sqrt:
                case Op::sin: case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10:
                case Op::cbrt: case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh:
                case Op::tanh: case Op::asinh: case Op::acosh: case Op::atanh: case Op::erf:
                    v = unary(s.op, r_[s.x]);
                    break;
                case Op::add: case Op::mul: case Op::div: case Op::pow: case Op::atan2: case Op::hypot:
                case Op::max: case Op::min: case Op::lt: case Op::le: {
                    llvm::Value* a = r_[s.x];
                    llvm::Value* b = r_[s.y];
                    v = binary(s.op, a, b);
                    break;
                }
            }
        }
        if (ps.settle) v = settled(v);
        r_.push_back(v);
        if (ps.store != kNoSlot) {
            auto* st = b_.CreateAlignedStore(v, b_.CreateInBoundsGEP(vt_, at.regs, u64(ps.store)), llvm::Align(8));
            st->setMetadata(llvm::LLVMContext::MD_tbaa, tag_register_);
        }
    }

    // The output number `o` is column k of block b.
    std::pair<std::size_t, std::uint64_t> column_of(std::uint64_t o) const {
        // With block sizes 2, 3 and 1, output 4 loses the 2 of block 0 and becomes column 2 of
        // block 1. Empty blocks are passed over. o must be below the sum of the sizes, or the
        // search would run past the last block.
        std::size_t b = 0;
        while (o >= layout_.blocks[b]) o -= layout_.blocks[b++];
        return {b, o};
    }

    // Every step of a part, each output stored as soon as it is computed, so
    // that no value lives on only to be stored at the end.
    void part(const Part& p, const Frame& at) {
        r_.clear();
        r_.reserve(p.steps.size());
        auto next = p.outputs.begin();
        for (std::size_t i = 0; i < p.steps.size(); ++i) {
            step(p.steps[i], at);
            for (; next != p.outputs.end() && next->first == i; ++next) {
                auto [blk, k] = column_of(next->second);
                auto* column = load_pointer(at.out[blk], u64(k));
                store_data(r_[i], b_.CreateInBoundsGEP(dbl_, column, at.index));
                prefetch(column, at.index, true);
            }
        }
    }

    // The parts this module defines or calls: its own, and every one for the entry point.
    void declare_parts(std::string_view symbol, const Piece& piece) {
        // (registers, inputs, the three output blocks, first point, blocks)
        auto* ft = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_, ptr_, ptr_, ptr_, i64_, i64_}, false);
        // A kernel compiled as one object keeps its parts to itself.
        const bool whole = piece.entry && piece.parts.size() == layout_.parts;
        parts_.assign(layout_.parts, nullptr);
        const std::uint32_t end =
            piece.entry ? layout_.parts : piece.first_part + static_cast<std::uint32_t>(piece.parts.size());
        for (std::uint32_t k = piece.entry ? 0 : piece.first_part; k < end; ++k) {
            auto* f = llvm::Function::Create(
                ft, whole ? llvm::GlobalValue::InternalLinkage : llvm::GlobalValue::ExternalLinkage,
                part_symbol(symbol, k), m_);
            attributes(f);
            f->addFnAttr(llvm::Attribute::NoInline);
            // The register file is the kernel's own memory.
            f->addParamAttr(0, llvm::Attribute::NoAlias);
            for (unsigned a = 0; a < 5; ++a) f->addParamAttr(a, llvm::Attribute::NoCapture);
            parts_[k] = f;
        }
    }

    // A part runs `blocks` blocks of points from `index` on, block b with the
    // registers of block b of the tile.
    void define_part(std::uint32_t k, const Part& p) {
        auto* f = parts_[k];
        b_.SetInsertPoint(llvm::BasicBlock::Create(ctx_, "entry", f));
        auto* regs = f->getArg(0);
        auto* in = f->getArg(1);
        const std::array<llvm::Value*, 3> out{f->getArg(2), f->getArg(3), f->getArg(4)};
        auto* index = f->getArg(5);
        if (layout_.tile == 1) {
            part(p, Frame{regs, in, out, index});
        } else {
            counted_loop(f, f->getArg(6), "block", [&](llvm::Value* b) {
                part(p, Frame{b_.CreateInBoundsGEP(vt_, regs, b_.CreateMul(b, u64(layout_.slots))), in, out,
                              b_.CreateAdd(index, b_.CreateMul(b, u64(w_)), "", true, true)});
            });
        }
        b_.CreateRetVoid();
    }

    // One pass over the program for `blocks` blocks of points from `index` on
    // (one block where the entry point computes the only part itself).
    void body(const Piece& piece, const Frame& at, llvm::Value* blocks) {
        if (layout_.parts == 1) {
            part(piece.parts.front(), at);
            return;
        }
        for (std::uint32_t k = 0; k < calling_; ++k)
            b_.CreateCall(parts_[k], {at.regs, at.in, at.out[0], at.out[1], at.out[2], at.index, blocks});
    }

    void attributes(llvm::Function* f) {
        f->setDoesNotThrow();
        // Covers the function as a whole, where call() marks only its own call sites.
        f->addFnAttr("no-builtins");
        if (!s_.cpu.empty()) f->addFnAttr("target-cpu", s_.cpu);
        if (!s_.features.empty()) f->addFnAttr("target-features", s_.features);
        // Eight lanes on AVX-512 are meant to live in zmm registers, and libmvec's
        // 8-wide variants take their arguments there.
        if (s_.avx512 && w_ >= 8) f->addFnAttr("min-legal-vector-width", "512");
    }

    // for (i = 0; i < count; ++i) fn(i), with `count` known to be non-zero.
    template <class Fn>
    void counted_loop(llvm::Function* f, llvm::Value* count, const char* name, Fn&& fn) {
        // The test stands at the bottom, so fn runs once before count is looked at; that is why a
        // count of zero is not allowed.
        auto* pre = b_.GetInsertBlock();
        auto* loop = llvm::BasicBlock::Create(ctx_, name, f);
        auto* after = llvm::BasicBlock::Create(ctx_, std::string(name) + ".end", f);
        b_.CreateBr(loop);
        b_.SetInsertPoint(loop);
        auto* i = b_.CreatePHI(i64_, 2);
        i->addIncoming(u64(0), pre);
        fn(static_cast<llvm::Value*>(i));
        auto* next = b_.CreateAdd(i, u64(1), "", true, true);
        // Not necessarily the block called loop: fn may have emitted blocks of its own, such as a
        // nested loop, and the back edge starts where it left the builder.
        i->addIncoming(next, b_.GetInsertBlock());
        b_.CreateCondBr(b_.CreateICmpULT(next, count), loop, after);
        b_.SetInsertPoint(after);
    }

    void emit_entry(std::string_view symbol, const Piece& piece);
    void emit_scalar(const Piece& piece, llvm::Function* f, llvm::Value* in, std::array<llvm::Value*, 3> out,
                     llvm::Value* n);
    void emit_vector(const Piece& piece, llvm::Function* f, llvm::Value* in, std::array<llvm::Value*, 3> out,
                     llvm::Value* n);

    llvm::Module& m_;
    llvm::LLVMContext& ctx_;
    llvm::IRBuilder<> b_;
    const KernelLayout& layout_;
    const EmitSettings& s_;
    const VectorProbe& probe_;
    const unsigned w_;
    llvm::Type* dbl_;
    llvm::PointerType* ptr_;
    llvm::IntegerType* i64_;
    llvm::Type* vt_;
    llvm::MDNode* tag_double_;
    llvm::MDNode* tag_pointer_;
    llvm::MDNode* tag_register_;

    std::vector<llvm::Value*> r_;  // the values of the part being emitted, by step
    std::vector<llvm::Function*> parts_;
    std::uint32_t calling_ = 0;    // the parts the entry point being emitted calls, from the first
    llvm::Value* regs_ = nullptr;  // the register file, in the entry point
    std::map<llvm::Function*, std::array<llvm::Value*, 3>> scratch_;
};

void Emitter::emit(std::string_view symbol, const Piece& piece) {
    if (layout_.parts > 1) {
        declare_parts(symbol, piece);
        for (std::size_t k = 0; k < piece.parts.size(); ++k)
            define_part(piece.first_part + static_cast<std::uint32_t>(k), piece.parts[k]);
    }
    if (!piece.entry) return;
    calling_ = layout_.parts;
    emit_entry(symbol, piece);
    // The entry point of a caller who reads only the last block with outputs.
    if (layout_.last_block_parts < layout_.parts) {
        calling_ = layout_.last_block_parts;
        emit_entry(last_block_symbol(symbol), piece);
    }
}

void Emitter::emit_entry(std::string_view symbol, const Piece& piece) {
    auto* vt = llvm::Type::getVoidTy(ctx_);
    auto* ft = llvm::FunctionType::get(vt, {ptr_, ptr_, ptr_, ptr_, i64_}, false);
    auto* f = llvm::Function::Create(ft, llvm::GlobalValue::ExternalLinkage, llvm::StringRef(symbol), m_);
    attributes(f);
    for (unsigned a = 0; a < 4; ++a) {
        f->addParamAttr(a, llvm::Attribute::NoCapture);
        f->addParamAttr(a, llvm::Attribute::ReadOnly);
    }
    auto* in = f->getArg(0);
    std::array<llvm::Value*, 3> out{f->getArg(1), f->getArg(2), f->getArg(3)};
    auto* n = f->getArg(4);
    auto* entry = llvm::BasicBlock::Create(ctx_, "entry", f);
    b_.SetInsertPoint(entry);
    llvm::Value* heap = nullptr;
    const std::uint64_t slots = std::uint64_t{layout_.slots} * layout_.tile;
    if (slots > 0) {
        // A vector's stride, which for three lanes is four doubles.
        const std::uint64_t stride = m_.getDataLayout().getTypeAllocSize(vt_).getFixedValue();
        if (slots * stride <= 64 * 1024) {
            auto* a = b_.CreateAlloca(vt_, u64(slots));
            a->setAlignment(llvm::Align(64));
            regs_ = a;
        } else {
            // The blocks of a tile this call can use, at least one: a short
            // batch asks for no more than it touches.
            auto* blocks = b_.CreateBinaryIntrinsic(
                llvm::Intrinsic::umax, u64(1),
                b_.CreateBinaryIntrinsic(llvm::Intrinsic::umin, u64(layout_.tile),
                                         b_.CreateUDiv(b_.CreateAdd(n, u64(w_ - 1)), u64(w_))));
            auto* bytes = b_.CreateMul(blocks, u64(std::uint64_t{layout_.slots} * stride));
            auto malloc_fn = m_.getOrInsertFunction("malloc", ptr_, i64_);
            heap = b_.CreateCall(malloc_fn, {bytes});
            auto* ok = llvm::BasicBlock::Create(ctx_, "regs.ok", f);
            auto* fail = llvm::BasicBlock::Create(ctx_, "regs.nomem", f);
            b_.CreateCondBr(b_.CreateIsNull(heap), fail, ok);
            b_.SetInsertPoint(fail);
            b_.CreateIntrinsic(llvm::Intrinsic::trap, {}, {});
            b_.CreateUnreachable();
            b_.SetInsertPoint(ok);
            regs_ = heap;
        }
    } else {
        regs_ = llvm::ConstantPointerNull::get(ptr_);
    }
    if (w_ == 1)
        emit_scalar(piece, f, in, out, n);
    else
        emit_vector(piece, f, in, out, n);
    if (heap != nullptr) {
        auto free_fn = m_.getOrInsertFunction("free", b_.getVoidTy(), ptr_);
        b_.CreateCall(free_fn, {heap});
    }
    b_.CreateRetVoid();
}

void Emitter::emit_scalar(const Piece& piece, llvm::Function* f, llvm::Value* in, std::array<llvm::Value*, 3> out,
                          llvm::Value* n) {
    auto* entry = b_.GetInsertBlock();
    auto* loop = llvm::BasicBlock::Create(ctx_, "point", f);
    auto* exit = llvm::BasicBlock::Create(ctx_, "exit", f);
    b_.CreateCondBr(b_.CreateICmpEQ(n, u64(0)), exit, loop);
    b_.SetInsertPoint(loop);
    auto* i = b_.CreatePHI(i64_, 2, "i");
    i->addIncoming(u64(0), entry);
    body(piece, Frame{regs_, in, out, i}, u64(1));
    auto* next = b_.CreateAdd(i, u64(1), "", true, true);
    i->addIncoming(next, b_.GetInsertBlock());
    b_.CreateCondBr(b_.CreateICmpULT(next, n), loop, exit);
    b_.SetInsertPoint(exit);
}

// Full blocks of w points run straight on the columns. A last partial block
// runs the same body once more on private columns: the real points copied in,
// the missing lanes repeating the last point (so no lane computes on garbage),
// and only the real lanes copied out. The body is emitted once.
void Emitter::emit_vector(const Piece& piece, llvm::Function* f, llvm::Value* in, std::array<llvm::Value*, 3> out,
                          llvm::Value* n) {
    const std::uint64_t ni = layout_.inputs;
    const std::uint64_t no = layout_.blocks[0] + layout_.blocks[1] + layout_.blocks[2];
    const std::uint64_t w = w_;
    const std::uint64_t bytes = (ni + no) * (w * 8 + 8);
    const bool on_stack = bytes <= 64 * 1024;

    auto* entry = b_.GetInsertBlock();
    auto* i8 = llvm::Type::getInt8Ty(ctx_);
    llvm::Value* stack = nullptr;
    if (on_stack && bytes > 0) {
        auto* a = b_.CreateAlloca(i8, u64(bytes));
        a->setAlignment(llvm::Align(16));
        stack = a;
    }
    auto* rem = b_.CreateURem(n, u64(w));
    auto* full = b_.CreateSub(n, rem);

    auto* loop = llvm::BasicBlock::Create(ctx_, "block", f);
    auto* latch = llvm::BasicBlock::Create(ctx_, "next", f);
    auto* tailcheck = llvm::BasicBlock::Create(ctx_, "tailcheck", f);
    auto* tailprep = llvm::BasicBlock::Create(ctx_, "tail", f);
    auto* copyout = llvm::BasicBlock::Create(ctx_, "copyout", f);
    auto* exit = llvm::BasicBlock::Create(ctx_, "exit", f);
    b_.CreateCondBr(b_.CreateICmpEQ(full, u64(0)), tailcheck, loop);

    b_.SetInsertPoint(loop);
    auto* i = b_.CreatePHI(i64_, 3, "i");
    auto* ia = b_.CreatePHI(ptr_, 3, "inputs");
    std::array<llvm::PHINode*, 3> oa{b_.CreatePHI(ptr_, 3), b_.CreatePHI(ptr_, 3), b_.CreatePHI(ptr_, 3)};
    auto* tail = b_.CreatePHI(b_.getInt1Ty(), 3, "tail");
    auto* scratch = b_.CreatePHI(ptr_, 3, "scratch");
    auto* null = llvm::ConstantPointerNull::get(ptr_);
    i->addIncoming(u64(0), entry);
    ia->addIncoming(in, entry);
    for (int k = 0; k < 3; ++k) oa[k]->addIncoming(out[k], entry);
    tail->addIncoming(b_.getFalse(), entry);
    scratch->addIncoming(null, entry);
    // A tile of blocks each pass, as many as are left up to the tile; the
    // private columns of a last partial block are one block.
    llvm::Value* blocks = u64(1);
    if (layout_.tile > 1)
        blocks = b_.CreateSelect(tail, u64(1),
                                 b_.CreateBinaryIntrinsic(llvm::Intrinsic::umin, u64(layout_.tile),
                                                          b_.CreateUDiv(b_.CreateSub(full, i), u64(w))));
    body(piece, Frame{regs_, ia, {oa[0], oa[1], oa[2]}, i}, blocks);
    b_.CreateCondBr(tail, copyout, latch);

    b_.SetInsertPoint(latch);
    auto* next = b_.CreateAdd(i, b_.CreateMul(blocks, u64(w)), "", true, true);
    b_.CreateCondBr(b_.CreateICmpULT(next, full), loop, tailcheck);
    i->addIncoming(next, latch);
    ia->addIncoming(ia, latch);
    for (int k = 0; k < 3; ++k) oa[k]->addIncoming(oa[k], latch);
    tail->addIncoming(b_.getFalse(), latch);
    scratch->addIncoming(scratch, latch);

    b_.SetInsertPoint(tailcheck);
    b_.CreateCondBr(b_.CreateICmpEQ(rem, u64(0)), exit, tailprep);

    // Private columns: [inputs][outputs] of w doubles each, then the pointer
    // arrays that stand in for `in` and the three blocks.
    b_.SetInsertPoint(tailprep);
    llvm::Value* base = stack ? stack : static_cast<llvm::Value*>(null);
    if (!on_stack) {
        auto malloc_fn = m_.getOrInsertFunction("malloc", ptr_, i64_);
        auto* mem = b_.CreateCall(malloc_fn, {u64(bytes)});
        auto* ok = llvm::BasicBlock::Create(ctx_, "tail.mem", f);
        auto* fail = llvm::BasicBlock::Create(ctx_, "tail.nomem", f);
        b_.CreateCondBr(b_.CreateIsNull(mem), fail, ok);
        b_.SetInsertPoint(fail);
        b_.CreateIntrinsic(llvm::Intrinsic::trap, {}, {});
        b_.CreateUnreachable();
        b_.SetInsertPoint(ok);
        base = mem;
    }
    auto layout = [&](llvm::Value* at) {
        struct { llvm::Value *ibuf, *obuf, *tin, *tout; } p;
        p.ibuf = at;
        p.obuf = b_.CreateInBoundsGEP(dbl_, at, u64(ni * w));
        p.tin = b_.CreateInBoundsGEP(dbl_, at, u64((ni + no) * w));
        p.tout = b_.CreateInBoundsGEP(ptr_, p.tin, u64(ni));
        return p;
    };
    auto prep = layout(base);
    auto* last = b_.CreateSub(n, u64(1));
    if (ni > 0) {
        counted_loop(f, u64(ni), "tail.in", [&](llvm::Value* k) {
            auto* column = load_pointer(in, k);
            auto* dst = b_.CreateInBoundsGEP(dbl_, prep.ibuf, b_.CreateMul(k, u64(w)));
            for (std::uint64_t l = 0; l < w; ++l) {
                auto* idx = b_.CreateBinaryIntrinsic(llvm::Intrinsic::umin, b_.CreateAdd(full, u64(l)), last);
                auto* v = load_data(dbl_, b_.CreateInBoundsGEP(dbl_, column, idx));
                store_data(v, b_.CreateInBoundsGEP(dbl_, dst, u64(l)));
            }
            store_pointer(dst, prep.tin, k);
        });
    }
    if (no > 0) {
        counted_loop(f, u64(no), "tail.out", [&](llvm::Value* k) {
            store_pointer(b_.CreateInBoundsGEP(dbl_, prep.obuf, b_.CreateMul(k, u64(w))), prep.tout, k);
        });
    }
    {
        std::uint64_t offset = 0;
        std::array<llvm::Value*, 3> blocks{};
        for (int k = 0; k < 3; ++k) {
            blocks[k] = b_.CreateInBoundsGEP(ptr_, prep.tout, u64(offset));
            offset += layout_.blocks[k];
        }
        auto* prep_end = b_.GetInsertBlock();
        b_.CreateBr(loop);
        i->addIncoming(u64(0), prep_end);
        ia->addIncoming(prep.tin, prep_end);
        for (int k = 0; k < 3; ++k) oa[k]->addIncoming(blocks[k], prep_end);
        tail->addIncoming(b_.getTrue(), prep_end);
        scratch->addIncoming(base, prep_end);
    }

    b_.SetInsertPoint(copyout);
    {
        auto done = layout(scratch);
        std::uint64_t offset = 0;
        for (int blk = 0; blk < 3; ++blk) {
            const std::uint64_t size = layout_.blocks[blk];
            if (size > 0) {
                counted_loop(f, u64(size), "tail.copy", [&](llvm::Value* k) {
                    auto* column = load_pointer(out[blk], k);
                    auto* src = b_.CreateInBoundsGEP(dbl_, done.obuf,
                                                     b_.CreateMul(b_.CreateAdd(k, u64(offset)), u64(w)));
                    counted_loop(f, rem, "tail.lane", [&](llvm::Value* l) {
                        auto* v = load_data(dbl_, b_.CreateInBoundsGEP(dbl_, src, l));
                        store_data(v, b_.CreateInBoundsGEP(dbl_, column, b_.CreateAdd(full, l)));
                    });
                });
            }
            offset += size;
        }
    }
    if (!on_stack) {
        auto free_fn = m_.getOrInsertFunction("free", b_.getVoidTy(), ptr_);
        b_.CreateCall(free_fn, {scratch});
    }
    b_.CreateBr(exit);

    b_.SetInsertPoint(exit);
}

}  // namespace

std::string last_block_symbol(std::string_view kernel) {
    std::string name(kernel);
    name += ".last";
    return name;
}

// Defining and calling modules find each other by this name alone, so both must use it: kernel "f"
// and part 2 give "f.part2".
std::string part_symbol(std::string_view kernel, std::uint32_t part) {
    std::string name(kernel);
    name += ".part";
    name += std::to_string(part);
    return name;
}

void emit_piece(llvm::Module& module, const KernelLayout& layout, const Piece& piece, std::string_view symbol,
                const EmitSettings& settings, const VectorProbe& has_vector_function) {
    // A fresh Emitter for each piece, so no values, part tables or scratch vectors carry over from
    // one module to the next.
    Emitter(module, layout, settings, has_vector_function).emit(symbol, piece);
}

}  // namespace kiv::jit::detail
