/*
 * Encodes messages into framed byte vectors, moves frames over a socket and decodes payloads back
 * into structs. Encoders write through Out, which reserves the header first and fills it in last.
 * On the other side receive checks the header, gathers the payload and verifies its checksum; the
 * matching read function then decodes the payload through In. No field tags travel with the data,
 * so an encoder and its decoder must agree on order and integer widths, and a change to one needs
 * the same change in the other. Decoders answer malformed payloads with an empty optional, receive
 * answers a bad frame with a Failure.
 */
#include "wire.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <boost/crc.hpp>

namespace kiv::jit::detail::wire {

namespace {

// Integers go out low byte first, so these four bytes appear on the wire as K, I, V, J.
constexpr std::uint32_t kMagic = 0x4a56494b;  // "KIVJ"
// Magic 4, kind 4 and length 8 make 16; the checksum cannot cover itself, so it comes right after
// them.
constexpr std::size_t kChecked = 16;          // the header bytes before the checksum
constexpr std::size_t kHeader = kChecked + 4;
// 1 + 1 + 5 * 4 + 1 = 23 bytes. This must equal what compile() writes for a step, since In::count
// divides by it to bound the number of steps.
constexpr std::size_t kStep = 23;             // op, kind, x, y, z, load, store, settle
constexpr std::size_t kOutput = 12;           // step, output number
constexpr std::size_t kPart = 16;             // step count, output count
constexpr std::size_t kMaxSymbol = 256;
constexpr std::uint32_t kMaxWidth = 64;

// The most a payload of each kind may hold: far above any real program or
// object, and small enough that a lying peer cannot make us read forever.
std::uint64_t limit(Kind kind) {
    switch (kind) {
        case Kind::hello: return std::uint64_t{1} << 16;
        case Kind::failure: return std::uint64_t{1} << 16;
        case Kind::compile: return std::uint64_t{1} << 30;
        case Kind::object: return std::uint64_t{1} << 30;
    }
    // Reached only by a value that names no kind, which a cast from the wire can produce; zero
    // then allows an empty payload at most.
    return 0;
}

// CRC-32 over the first header bytes and the payload.
std::uint32_t checksum(const std::uint8_t* header, std::span<const std::uint8_t> payload) {
    // Header and payload are fed as one continuous run, so both sides must process them in this
    // order to get the same value.
    boost::crc_32_type crc;
    crc.process_bytes(header, kChecked);
    crc.process_bytes(payload.data(), payload.size());
    return crc.checksum();
}

// Builds one frame in a single growing buffer. The first kHeader bytes are the header, with length
// and checksum left at zero until done() knows them.
class Out {
public:
    explicit Out(Kind kind) {
        put(kMagic), put(static_cast<std::uint32_t>(kind)), put(std::uint64_t{0}), put(std::uint32_t{0});
    }
    // The argument's type sets how many bytes are written: a uint32_t takes 4, a uint64_t takes 8.
    // The reader must call get with a type of the same size, or all later fields shift.
    template <class T>
    void put(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void text(std::string_view s) {
        put(static_cast<std::uint64_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // Ends the frame. The length goes in at offset 8 before the checksum is computed, because the
    // checksum covers it; the other order would make receive refuse the frame. The buffer is moved
    // out, so call this once, as the last step.
    std::vector<std::uint8_t> done() {
        const std::uint64_t length = bytes_.size() - kHeader;
        for (std::size_t i = 0; i < 8; ++i) bytes_[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        const std::uint32_t crc = checksum(bytes_.data(), std::span(bytes_).subspan(kHeader));
        for (std::size_t i = 0; i < 4; ++i) bytes_[kChecked + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Bounds-checked cursor over a payload it does not own; the bytes must outlive it. The first
// failed read clears ok_ for good and every later get, text or count yields an empty or zero
// value, so decoders can read a run of fields and check once at the end.
class In {
public:
    explicit In(std::span<const std::uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && at_ == in_.size(); }
    std::size_t left() const { return in_.size() - at_; }

    template <class T>
    T get() {
        if (!ok_ || left() < sizeof(T)) return bad<T>();
        T v = 0;
        // The inner cast widens the byte before the shift; without it a 64-bit read would shift an
        // int by 32 or more, which is undefined.
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in_[at_ + i]) << (8 * i));
        at_ += sizeof(T);
        return v;
    }
    // A length-prefixed text of at most `most` bytes.
    std::string text(std::size_t most) {
        const auto n = get<std::uint64_t>();
        // The length is compared as 64 bits before it is narrowed to size_t, so a huge value is
        // refused rather than truncated.
        if (!ok_ || n > most || n > left()) return bad<std::string>();
        std::string s(reinterpret_cast<const char*>(in_.data() + at_), static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return s;
    }
    // A count of items of `size` bytes each, bounded by what remains.
    std::size_t count(std::size_t size) {
        const auto n = get<std::uint64_t>();
        // Dividing what is left avoids the overflow that n * size could have. With 100 bytes left
        // and 23 per step, 100 / 23 = 4, so a count of 5 is refused before anything is allocated
        // for it.
        if (!ok_ || n > left() / size) return bad<std::size_t>();
        return static_cast<std::size_t>(n);
    }
    std::span<const std::uint8_t> rest() {
        auto r = in_.subspan(at_);
        at_ = in_.size();
        return r;
    }
    template <class T>
    T bad() {
        ok_ = false;
        return T{};
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Range-checks before the cast, so only 0 to 3 ever become a Level.
std::optional<Level> level(std::uint8_t v) {
    return v <= 3 ? std::optional<Level>(static_cast<Level>(v)) : std::nullopt;
}

// Accepts exactly 0 and 1; a byte such as 2 is malformed rather than true.
std::optional<bool> flag(std::uint8_t v) { return v <= 1 ? std::optional<bool>(v == 1) : std::nullopt; }

std::unexpected<Failure> broken(std::string what) {
    return std::unexpected(Failure{errc::jit_module, "the compiler process link broke: " + std::move(what)});
}

}  // namespace

std::vector<std::uint8_t> hello(std::string_view host_identity) {
    Out out(Kind::hello);
    out.text(host_identity);
    return out.done();
}

// The order of these writes is the payload format, which read_compile follows field by field. The
// blocks carry no count, as both sides loop over the same layout member, while parts, steps and
// outputs are each preceded by a 64-bit count.
std::vector<std::uint8_t> compile(const BuildSettings& s, const KernelLayout& layout, const Piece& piece) {
    Out out(Kind::compile);
    out.text(s.symbol);
    out.put(s.width);
    for (auto l : {s.opt_level, s.codegen_level}) out.put(static_cast<std::uint8_t>(l));
    for (bool b : {s.libmvec, s.slp, s.loop_vectorize, s.time_passes}) out.put(static_cast<std::uint8_t>(b));
    out.put(layout.inputs);
    for (auto b : layout.blocks) out.put(b);
    out.put(layout.parts);
    out.put(layout.slots);
    out.put(layout.tile);
    out.put(layout.last_block_parts);
    out.put(static_cast<std::uint8_t>(piece.entry));
    out.put(piece.first_part);
    out.put(static_cast<std::uint64_t>(piece.parts.size()));
    for (const auto& part : piece.parts) {
        out.put(static_cast<std::uint64_t>(part.steps.size()));
        for (const auto& ps : part.steps) {
            const auto& st = ps.step;
            out.put(static_cast<std::uint8_t>(st.op));
            out.put(static_cast<std::uint8_t>(st.kind));
            out.put(st.x), out.put(st.y), out.put(st.z);
            out.put(ps.load), out.put(ps.store);
            out.put(static_cast<std::uint8_t>(ps.settle));
        }
        out.put(static_cast<std::uint64_t>(part.outputs.size()));
        for (const auto& [step, output] : part.outputs) out.put(step), out.put(output);
    }
    return out.done();
}

std::vector<std::uint8_t> object(const ObjectCode& code) {
    Out out(Kind::object);
    out.text(code.report);
    // The code needs no length of its own: it is whatever follows the report up to the end of the
    // payload.
    out.raw(code.bytes);
    return out.done();
}

std::vector<std::uint8_t> failure(const Failure& f) {
    Out out(Kind::failure);
    out.put(static_cast<std::uint8_t>(f.code));
    // Cuts long details to 32768 bytes. With the code byte and the 8-byte text length the payload
    // is at most 32777 bytes, under the 65536 that receive allows for this kind.
    out.text(std::string_view(f.detail).substr(0, limit(Kind::failure) / 2));
    return out.done();
}

bool send(int fd, std::span<const std::uint8_t> frame, io::Patience* patience) {
    return io::send_all(fd, frame.data(), frame.size(), patience) == io::Moved::all;
}

Result<Frame> receive(int fd, std::span<const Kind> accepted, io::Patience* patience) {
    auto cut = [](io::Moved m, const char* what) {
        return broken(m == io::Moved::late ? "no progress in the time allowed" : what);
    };
    std::uint8_t header[kHeader];
    if (auto m = io::read_exactly(fd, header, kHeader, patience); m != io::Moved::all)
        return cut(m, "the other side closed it");
    // The array holds exactly the 4 + 4 + 8 + 4 bytes read below, so these reads cannot fail and
    // ok() needs no check.
    In in({header, kHeader});
    const auto magic = in.get<std::uint32_t>();
    const auto kind = static_cast<Kind>(in.get<std::uint32_t>());
    const auto length = in.get<std::uint64_t>();
    const auto crc = in.get<std::uint32_t>();
    if (magic != kMagic) return broken("a frame without the magic");
    // The kind is still an arbitrary number here; it has to match an accepted one before its limit
    // is looked up and its payload read.
    if (std::find(accepted.begin(), accepted.end(), kind) == accepted.end()) return broken("an unexpected frame");
    if (length > limit(kind)) return broken("a frame longer than its kind allows");
    // Grown with what arrives, so a length that lies costs nothing.
    Frame frame{kind, {}};
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    while (frame.payload.size() < length) {
        const std::size_t at = frame.payload.size();
        // Each round asks for at most 1 MiB. A length of 2500000 is read as 1048576, 1048576 and
        // 402848 bytes; a length of 0 skips the loop and leaves just the header to be checked.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, kChunk));
        frame.payload.resize(at + n);
        if (auto m = io::read_exactly(fd, frame.payload.data() + at, n, patience); m != io::Moved::all)
            return cut(m, "a frame cut short");
    }
    if (checksum(header, frame.payload) != crc) return broken("a frame whose checksum does not hold");
    return frame;
}

std::optional<std::string> read_hello(std::span<const std::uint8_t> payload) {
    In in(payload);
    auto identity = in.text(limit(Kind::hello));
    // Refuses a truncated text and also stray bytes after it.
    if (!in.at_end()) return std::nullopt;
    return identity;
}

std::optional<Compile> read_compile(std::span<const std::uint8_t> payload) {
    In in(payload);
    Compile c;
    BuildSettings& s = c.settings;
    s.symbol = in.text(kMaxSymbol);
    s.width = in.get<std::uint32_t>();
    // Declarators in one declaration are initialised left to right, so the bytes are consumed in
    // the order compile() wrote them. The arguments of a single function call would not guarantee
    // that.
    auto opt = level(in.get<std::uint8_t>()), cg = level(in.get<std::uint8_t>());
    auto libmvec = flag(in.get<std::uint8_t>()), slp = flag(in.get<std::uint8_t>());
    auto loops = flag(in.get<std::uint8_t>()), timing = flag(in.get<std::uint8_t>());
    // One check covers all the reads above, and must come before the optionals are dereferenced.
    // Any width from 1 to 64 passes, not just powers of two.
    if (!in.ok() || s.symbol.empty() || s.width == 0 || s.width > kMaxWidth || !opt || !cg || !libmvec || !slp ||
        !loops || !timing)
        return std::nullopt;
    s.opt_level = *opt, s.codegen_level = *cg;
    s.libmvec = *libmvec, s.slp = *slp, s.loop_vectorize = *loops, s.time_passes = *timing;

    KernelLayout& layout = c.layout;
    layout.inputs = in.get<std::uint64_t>();
    for (auto& b : layout.blocks) b = in.get<std::uint64_t>();
    layout.parts = in.get<std::uint32_t>();
    layout.slots = in.get<std::uint32_t>();
    layout.tile = in.get<std::uint32_t>();
    layout.last_block_parts = in.get<std::uint32_t>();
    auto entry = flag(in.get<std::uint8_t>());
    if (!entry) return std::nullopt;
    c.piece.entry = *entry;
    c.piece.first_part = in.get<std::uint32_t>();
    // A part takes at least 16 bytes, its two counts, even when it has no steps or outputs. A
    // refused count gives 0, so the loop does not run and the final check rejects the payload.
    c.piece.parts.resize(in.count(kPart));
    for (auto& part : c.piece.parts) {
        part.steps.resize(in.count(kStep));
        for (auto& ps : part.steps) {
            auto& st = ps.step;
            st.op = static_cast<rt::Op>(in.get<std::uint8_t>());
            st.kind = static_cast<rt::detail::StepKind>(in.get<std::uint8_t>());
            st.x = in.get<std::uint32_t>(), st.y = in.get<std::uint32_t>(), st.z = in.get<std::uint32_t>();
            ps.load = in.get<std::uint32_t>(), ps.store = in.get<std::uint32_t>();
            auto settle = flag(in.get<std::uint8_t>());
            if (!settle) return std::nullopt;
            ps.settle = *settle;
        }
        part.outputs.resize(in.count(kOutput));
        for (auto& [step, output] : part.outputs) step = in.get<std::uint32_t>(), output = in.get<std::uint64_t>();
    }
    // Catches any read that failed since the settings were checked, as those left zeros behind,
    // and any bytes left over.
    if (!in.at_end()) return std::nullopt;
    return c;
}

std::optional<ObjectCode> read_object(std::span<const std::uint8_t> payload) {
    In in(payload);
    ObjectCode code;
    code.report = in.text(limit(Kind::object));
    // Must precede rest(), which does not look at ok_ and would hand out the remaining bytes as
    // code after a failed report.
    if (!in.ok()) return std::nullopt;
    auto rest = in.rest();
    code.bytes.assign(rest.begin(), rest.end());
    // An empty report is accepted, empty object code is not.
    if (code.bytes.empty()) return std::nullopt;
    return code;
}

std::optional<Failure> read_failure(std::span<const std::uint8_t> payload) {
    In in(payload);
    const auto code = in.get<std::uint8_t>();
    auto detail = in.text(limit(Kind::failure));
    // Only the JIT's own codes can come from a compilation.
    if (!in.at_end() || code < static_cast<std::uint8_t>(errc::jit_target) ||
        code > static_cast<std::uint8_t>(errc::jit_lookup))
        return std::nullopt;
    return Failure{static_cast<errc>(code), std::move(detail)};
}

}  // namespace kiv::jit::detail::wire
