// Graph file container: framing round trips, every kind of damage is refused
// with the right code, file errors are values, and writes are never torn.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/lib/container.hpp"

namespace {

using kiv::errc;
using kiv::rt::detail::Container;
using kiv::rt::detail::FileHeader;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

FileHeader sample_header() {
    FileHeader h;
    h.kind = "kivgraph";
    h.version = 3;
    h.schema = 0xA1B2C3D4u;
    h.scalar_size = 8;
    h.scalar_kind = 1;
    h.model_nodes = 123456;
    h.model_digest = 0x0123456789ABCDEFull;
    return h;
}

Bytes sample_payload(std::size_t size = 300) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

Bytes sample_image() { return Container::pack("kivgraph", sample_header(), sample_payload()); }

class ContainerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv_container_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    fs::path dir_;
};

// ---- framing ----------------------------------------------------------------

TEST(ContainerFraming, RoundTrip) {
    const FileHeader h = sample_header();
    for (const Bytes& payload : {sample_payload(), Bytes{}}) {
        const Bytes image = Container::pack("kivgraph", h, payload);
        auto u = Container::unpack(image, "kivgraph");
        ASSERT_TRUE(u.has_value()) << static_cast<int>(u.error());
        EXPECT_EQ(u->header.kind, "kivgraph");
        EXPECT_EQ(u->header.version, h.version);
        EXPECT_EQ(u->header.schema, h.schema);
        EXPECT_EQ(u->header.scalar_size, h.scalar_size);
        EXPECT_EQ(u->header.scalar_kind, h.scalar_kind);
        EXPECT_EQ(u->header.model_nodes, h.model_nodes);
        EXPECT_EQ(u->header.model_digest, h.model_digest);
        EXPECT_EQ(Bytes(u->payload.begin(), u->payload.end()), payload);
        // Both views point into the image, not into copies.
        const auto* lo = image.data();
        const auto* hi = image.data() + image.size();
        EXPECT_TRUE(reinterpret_cast<const std::uint8_t*>(u->header.kind.data()) >= lo &&
                    reinterpret_cast<const std::uint8_t*>(u->header.kind.data()) < hi);
        EXPECT_EQ(u->payload.data() + u->payload.size(), hi);
    }
}

// The checksum lands in the header and depends on the header, not only the payload.
TEST(ContainerFraming, ChecksumCoversHeaderAndPayload) {
    FileHeader h = sample_header();
    auto a = Container::unpack(Container::pack("kivgraph", h, sample_payload()), "kivgraph");
    h.model_digest ^= 1;
    auto b = Container::unpack(Container::pack("kivgraph", h, sample_payload()), "kivgraph");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->header.payload_crc, 0u);
    EXPECT_NE(a->header.payload_crc, b->header.payload_crc);
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    errc expected;
    const char* kind = "kivgraph";
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class ContainerDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ContainerDamage, IsRefused) {
    Bytes image = sample_image();
    GetParam().apply(image);
    auto u = Container::unpack(image, GetParam().kind);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Container, ContainerDamage,
    ::testing::Values(
        Damage{"one_byte_more", [](Bytes& b) { b.push_back(0); }, errc::archive_corrupt},
        Damage{"one_byte_less", [](Bytes& b) { b.pop_back(); }, errc::archive_corrupt},
        Damage{"payload_cut_off", [](Bytes& b) { b.resize(b.size() - 100); }, errc::archive_corrupt},
        Damage{"truncated_header", [](Bytes& b) { b.resize(30); }, errc::archive_corrupt},
        Damage{"only_the_magic", [](Bytes& b) { b.resize(5); }, errc::archive_corrupt},
        Damage{"empty_file", [](Bytes& b) { b.clear(); }, errc::archive_corrupt},
        Damage{"flipped_payload_byte", [](Bytes& b) { b[b.size() - 57] ^= 0x10; },
               errc::archive_corrupt},
        Damage{"flipped_header_byte", [](Bytes& b) { b[20] ^= 0x01; }, errc::archive_corrupt},
        Damage{"flipped_checksum_byte", [](Bytes& b) { b[39] ^= 0x80; }, errc::archive_corrupt},
        Damage{"length_too_large", [](Bytes& b) { b[42] += 1; }, errc::archive_corrupt},
        Damage{"length_huge", [](Bytes& b) { b[49] = 0xFF; }, errc::archive_corrupt},
        Damage{"wrong_magic", [](Bytes& b) { b[1] = 'X'; }, errc::bad_archive},
        Damage{"short_stranger", [](Bytes& b) { b = {'a', 'b', 'c'}; }, errc::bad_archive},
        Damage{"text_file", [](Bytes& b) { b.assign(200, 'z'); }, errc::bad_archive},
        Damage{"wrong_kind_in_file", [](Bytes& b) { b[15] = 'q'; }, errc::bad_archive},
        Damage{"wrong_kind_asked", [](Bytes&) {}, errc::bad_archive, "kivcache"},
        Damage{"shorter_kind_asked", [](Bytes&) {}, errc::bad_archive, "kivgrap"},
        Damage{"longer_kind_asked", [](Bytes&) {}, errc::bad_archive, "kivgraphs"}),
    [](const auto& info) { return std::string(info.param.name); });

// No single-bit error anywhere in a file goes unnoticed.
TEST(ContainerFraming, EverySingleBitFlipIsRefused) {
    const Bytes image = Container::pack("kivgraph", sample_header(), sample_payload(40));
    for (std::size_t i = 0; i < image.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = image;
            damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
            EXPECT_FALSE(Container::unpack(damaged, "kivgraph").has_value())
                << "byte " << i << " bit " << bit;
        }
}

// ---- files ------------------------------------------------------------------

TEST_F(ContainerFiles, WriteReadRoundTripReplacesAndLeavesNoTemporary) {
    const fs::path p = dir_ / "eq.kiv";
    const Bytes first = sample_image();
    const Bytes second = Container::pack("kivgraph", sample_header(), sample_payload(5000));
    for (const Bytes& image : {first, second}) {
        ASSERT_TRUE(Container::write(p, image).has_value());
        auto back = Container::read(p);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, image);
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"eq.kiv"});
}

// The temporary file's decorated name must not exceed the name limit when the
// target's own name is close to it.
TEST_F(ContainerFiles, LongFileNameStillWrites) {
    const fs::path p = dir_ / (std::string(250, 'n') + ".kiv");
    ASSERT_TRUE(Container::write(p, sample_image()).has_value());
    auto back = Container::read(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sample_image());
}

TEST_F(ContainerFiles, NewFileGetsTheUmaskPermission) {
    const fs::path p = dir_ / "perm.kiv";
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        const mode_t old = ::umask(mask);
        auto written = Container::write(p, sample_image());
        ::umask(old);
        ASSERT_TRUE(written.has_value());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

TEST_F(ContainerFiles, UnwritablePathsAreIoErrors) {
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    for (const fs::path& p : {dir_ / "missing" / "eq.kiv", sub, fs::path(), dir_ / ""}) {
        SCOPED_TRACE(p.string());
        auto r = Container::write(p, sample_image());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), errc::archive_io);
    }
    // The failed write over a directory cleaned up its temporary file.
    EXPECT_EQ(listing(), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(sub));
}

TEST_F(ContainerFiles, UnreadablePathsAreIoErrors) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO has no writer: reading it must not wait for one.
    for (const fs::path& p : {dir_, dir_ / "missing.kiv", fifo, fs::path()}) {
        SCOPED_TRACE(p.string());
        auto r = Container::read(p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), errc::archive_io);
    }
}

TEST_F(ContainerFiles, EmptyFileReadsAsNoBytes) {
    const fs::path p = dir_ / "empty";
    std::ofstream{p};
    auto r = Container::read(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(Container::unpack(*r, "kivgraph").error(), errc::archive_corrupt);
}

// ---- atomic replacement ---------------------------------------------------------

// A payload that says which generation wrote it, so a mixture of two writes
// shows up even if its checksum happened to hold.
Bytes generation_image(std::uint64_t gen, std::size_t size) {
    Bytes payload(size);
    std::memcpy(payload.data(), &gen, sizeof gen);
    for (std::size_t i = sizeof gen; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(gen * 31 + i);
    return Container::pack("kivgraph", sample_header(), payload);
}

// The file at p is one complete image of some generation.
void expect_whole(const fs::path& p, std::size_t size) {
    auto bytes = Container::read(p);
    ASSERT_TRUE(bytes.has_value());
    auto u = Container::unpack(*bytes, "kivgraph");
    ASSERT_TRUE(u.has_value()) << "torn file, code " << static_cast<int>(u.error());
    ASSERT_EQ(u->payload.size(), size);
    std::uint64_t gen;
    std::memcpy(&gen, u->payload.data(), sizeof gen);
    EXPECT_EQ(*bytes, generation_image(gen, size));
}

// Rewrites p forever with fresh generations; never returns.
[[noreturn]] void writer_loop(const fs::path& p, std::uint64_t first_gen, std::size_t size) {
    for (std::uint64_t gen = first_gen;; gen += 2)
        if (!Container::write(p, generation_image(gen, size))) ::_exit(3);
}

TEST_F(ContainerFiles, KilledWriterNeverTearsTheFile) {
    constexpr std::size_t kSize = 1 << 20;
    const fs::path p = dir_ / "eq.kiv";
    // Kill at moments spread over about two whole writes, so that some kills
    // land mid-write, some around the rename and some after it.
    auto before = std::chrono::steady_clock::now();
    for (std::uint64_t gen = 0; gen < 3; gen += 2)
        ASSERT_TRUE(Container::write(p, generation_image(gen, kSize)).has_value());
    const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - before)
                              .count() / 2;

    std::mt19937 rng(7);
    std::uniform_int_distribution<long> delay_us(0, 2 * write_us + 500);
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (rounds < 10 || (rounds < 200 && std::chrono::steady_clock::now() - start <
                                                std::chrono::milliseconds(1500))) {
        ++rounds;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) writer_loop(p, 2 * rounds + 1, kSize);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        expect_whole(p, kSize);
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

TEST_F(ContainerFiles, ConcurrentWritersNeverInterleave) {
    constexpr std::size_t kSize = 256 << 10;
    const fs::path p = dir_ / "eq.kiv";
    ASSERT_TRUE(Container::write(p, generation_image(0, kSize)).has_value());
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) writer_loop(p, 1 + w, kSize);
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
        expect_whole(p, kSize);
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    for (pid_t w : writers) {
        ::kill(w, SIGKILL);
        int status = 0;
        ::waitpid(w, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    }
    expect_whole(p, kSize);
}

}  // namespace
