// Graph file container: framing round trips, every kind of damage is refused
// with the right code, file errors are values, writes are never torn, never
// replace what is not a regular file, go through links and keep permissions,
// and a completed write removes exactly what dead writers left.
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// Leaves payload_crc unset, since pack fills it in. The kind is a string literal, so whatever
// holds it as a view stays valid for the whole run.
FileHeader sample_header() {
    FileHeader h;
    h.kind = "kivgraph";
    h.version = 3;
    h.schema = 0xA1B2C3D4u;
    // The bytes of this value differ from one another, as do those of model_digest, so a swapped,
    // dropped or cut-off byte shows in the round trip comparison.
    h.scalar_size = 8;
    h.scalar_kind = 1;
    h.model_nodes = 123456;
    h.model_digest = 0x0123456789ABCDEFull;
    return h;
}

Bytes sample_payload(std::size_t size = 300) {
    Bytes p(size);
    // Because 7 is odd, the pattern repeats only after 256 bytes: byte 0 is 3, byte 36 is 255, and
    // byte 37 wraps to 6. Neighbouring bytes differ, so a payload shifted by one place would not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

// Tests call this again to get the expected bytes instead of keeping a copy, so it has to build
// the same image on each call.
Bytes sample_image() { return Container::pack("kivgraph", sample_header(), sample_payload()); }

// A payload that says which generation wrote it, so a mixture of two writes
// shows up even if its checksum happened to hold.
Bytes generation_image(std::uint64_t gen, std::size_t size) {
    // `size` must be at least the 8 bytes of `gen`, which are copied in unchecked. The smallest
    // size used here is 64.
    Bytes payload(size);
    std::memcpy(payload.data(), &gen, sizeof gen);
    // The filler depends on the generation as well as the position: byte 8 is 39 in generation 1
    // and 70 in generation 2. A tail left over from a neighbouring generation therefore differs at
    // each byte.
    for (std::size_t i = sizeof gen; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(gen * 31 + i);
    return Container::pack("kivgraph", sample_header(), payload);
}

// googletest builds a new fixture object for each test, so each one works in its own empty folder
// and may compare the complete listing. The parameterised file suites below derive from it for the
// same reason.
class ContainerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kiv_container_XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty dir_ and writes into the current folder.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all deletes symbolic links themselves without following them, which matters because
    // some cases plant a link back to this very folder or a loop of links.
    void TearDown() override { fs::remove_all(dir_); }

    // Names starting with a dot are included, so leftover temporary files show up. The order is
    // unspecified; a caller expecting more than one name sorts first.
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
    // The empty payload is the edge case: the image is then nothing but framing, and the payload
    // view must still sit exactly at the end of the image.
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
        // The payload is the last thing in an image, with no trailer after it. The damage cases
        // count back from the end and rely on this.
        EXPECT_EQ(u->payload.data() + u->payload.size(), hi);
    }
}

// The checksum lands in the header and depends on the header, not only the payload.
TEST(ContainerFraming, ChecksumCoversHeaderAndPayload) {
    FileHeader h = sample_header();
    // The packed image is a temporary that is gone after this statement, so the kind and payload
    // views in `a` must not be used later; only the numeric checksum is. The same holds for `b`.
    auto a = Container::unpack(Container::pack("kivgraph", h, sample_payload()), "kivgraph");
    // One header bit changes while the payload stays the same, so a checksum over the payload
    // alone would come out equal and fail the last check.
    h.model_digest ^= 1;
    auto b = Container::unpack(Container::pack("kivgraph", h, sample_payload()), "kivgraph");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->header.payload_crc, 0u);
    EXPECT_NE(a->header.payload_crc, b->header.payload_crc);
}

// One way to spoil a good image, and the code unpack must answer with. `kind` is what the reader
// asks for; the cases that set it leave the bytes alone and ask for the wrong thing.
struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    errc expected;
    const char* kind = "kivgraph";
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class ContainerDamage : public ::testing::TestWithParam<Damage> {};

// Starts from an intact image each time, so the refusal can only come from the one change the case
// makes.
TEST_P(ContainerDamage, IsRefused) {
    Bytes image = sample_image();
    GetParam().apply(image);
    auto u = Container::unpack(image, GetParam().kind);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), GetParam().expected);
}

// A cut-off good image is archive_corrupt, even at 5 or 0 bytes, while bytes that start
// differently, such as "abc", are bad_archive. A changed kind must also give bad_archive, whatever
// the checksum says. With 300 payload bytes, cutting 100 leaves 200, and the byte 57 from the end
// is payload byte 243.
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
    // The work is eight unpacks per byte, each over the whole image, so it grows with the square
    // of the size; 40 payload bytes keep it short.
    const Bytes image = Container::pack("kivgraph", sample_header(), sample_payload(40));
    for (std::size_t i = 0; i < image.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each bit keeps the flips from adding up; each trial differs from
            // the good image in exactly one bit.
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
    // The first pass creates the file and the second replaces it with a longer one, so both ways
    // through write are covered.
    for (const Bytes& image : {first, second}) {
        ASSERT_TRUE(Container::write(p, image).has_value());
        auto back = Container::read(p);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, image);
    }
    // Comparing the whole listing shows both that the second write reused the name and that no
    // temporary file stayed behind.
    EXPECT_EQ(listing(), std::vector<std::string>{"eq.kiv"});
}

// The temporary file's decorated name must not exceed the name limit when the
// target's own name is close to it.
TEST_F(ContainerFiles, LongFileNameStillWrites) {
    // The name is 254 characters, one under the usual limit of 255. Adding the leading dot and
    // ".tmp." alone would make 260, before any process id or random part.
    const fs::path p = dir_ / (std::string(250, 'n') + ".kiv");
    ASSERT_TRUE(Container::write(p, sample_image()).has_value());
    auto back = Container::read(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, sample_image());
}

TEST_F(ContainerFiles, NewFileGetsTheUmaskPermission) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        // The mask goes into the name in decimal (022 gives "perm18.kiv"), so each round creates a
        // new file instead of replacing one whose permission would be kept.
        const fs::path p = dir_ / ("perm" + std::to_string(mask) + ".kiv");
        // The umask belongs to the whole process, so it is put back before the assertions, where a
        // failure would leave the test early.
        const mode_t old = ::umask(mask);
        auto written = Container::write(p, sample_image());
        ::umask(old);
        ASSERT_TRUE(written.has_value());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // For example, mask 022 gives 0644, 077 gives 0600 and 002 gives 0664, just as for a file
        // made by a plain open with mode 0666.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

// Also bits the umask would clear, and a file nobody may write.
TEST_F(ContainerFiles, ReplacedFileKeepsItsPermission) {
    const fs::path p = dir_ / "perm.kiv";
    // Under this mask a newly created file gets at most 0600, so a mode such as 0644 or 0755 can
    // survive only if write sets it explicitly on the replacement.
    const mode_t old = ::umask(077);
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0755}, mode_t{0444}, mode_t{0666}}) {
        ASSERT_TRUE(Container::write(p, sample_image()).has_value());
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        // Using the mode as the generation gives each round its own contents, so the read below
        // proves that this write took effect. It must work for 0444 too: replacing a name needs
        // permission on the folder, not on the old file.
        ASSERT_TRUE(Container::write(p, generation_image(mode, 100)).has_value());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(*Container::read(p), generation_image(mode, 100));
    }
    ::umask(old);
}

TEST_F(ContainerFiles, UnwritablePathsAreIoErrors) {
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    // In turn: a folder that does not exist, a target that is a folder, an empty path, and a path
    // ending in a separator and so without a file name.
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

// ---- what a write may replace ---------------------------------------------------

// Makes the special file a case writes to; false when this system forbids it.
using Maker = std::function<bool(const fs::path& dir, const fs::path& at)>;

// Making a device node usually needs privileges; when mknod is refused, the false returned here
// turns the case into a skip.
bool make_device(const fs::path& at) {
    // The numbers of /dev/null, made where a failed test can do no harm.
    return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
}

bool make_socket(const fs::path& at) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero from the initialisation, so
    // the path stays terminated.
    std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
    // It is bind that creates the name in the folder. Closing the descriptor afterwards does not
    // remove it, so the socket file stays for the test.
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Takes the link's text first, then its place, as symlink does. The text is stored as given and
// need not name anything that exists, which the loop and dangling cases use.
bool make_link(const fs::path& to, const fs::path& at) { return ::symlink(to.c_str(), at.c_str()) == 0; }

struct Special {
    const char* name;
    Maker make;
};

void PrintTo(const Special& c, std::ostream* os) { *os << c.name; }

// Adds only WithParamInterface, because ContainerFiles already brings in testing::Test;
// TestWithParam would add a second copy of that base.
class ContainerSpecialTargets : public ContainerFiles, public ::testing::WithParamInterface<Special> {};

// The type, device numbers and link text of what is at each name in the folder.
std::vector<std::string> describe(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        // The inode number is part of the text, so a target swapped for a new one of the same type
        // and mode would normally show up as well.
        std::string d = e.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_rdev) + " " + std::to_string(st.st_ino);
        if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(e.path()).string();
        out.push_back(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_P(ContainerSpecialTargets, AreRefusedAndLeftAsTheyWere) {
    const fs::path target = dir_ / "eq.kiv";
    if (!GetParam().make(dir_, target)) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
    // Taken after the case has set up its files, so helper links and their targets are compared
    // too, not only the name written to.
    const auto before = describe(dir_);
    auto r = Container::write(target, sample_image());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errc::archive_io);
    EXPECT_EQ(describe(dir_), before);  // nothing replaced, no temporary file left
}

// For the links, what counts is where the chain ends. eq.kiv -> l1 -> fifo must be refused like
// the FIFO itself, a loop has no end, and "nowhere/" with its trailing slash can only name a
// folder, so no file can be created there.
INSTANTIATE_TEST_SUITE_P(
    Container, ContainerSpecialTargets,
    ::testing::Values(
        Special{"fifo", [](auto&, auto& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
        Special{"socket", [](auto&, auto& at) { return make_socket(at); }},
        Special{"directory", [](auto&, auto& at) { return fs::create_directory(at); }},
        Special{"device", [](auto&, auto& at) { return make_device(at); }},
        Special{"link_to_device",
                [](auto& dir, auto& at) { return make_device(dir / "null") && make_link("null", at); }},
        Special{"chain_to_fifo",
                [](auto& dir, auto& at) {
                    return ::mkfifo((dir / "fifo").c_str(), 0600) == 0 && make_link(dir / "fifo", dir / "l1") &&
                           make_link("l1", at);
                }},
        Special{"link_to_directory", [](auto& dir, auto& at) { return make_link(dir, at); }},
        Special{"link_loop",
                [](auto& dir, auto& at) { return make_link("l1", at) && make_link("eq.kiv", dir / "l1"); }},
        Special{"dangling_link_to_a_folder_name", [](auto&, auto& at) { return make_link("nowhere/", at); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct Through {
    const char* name;
    Maker make;            // links at `at` ending in the file `final` below the folder
    const char* final;
    // When true, the test creates the final file beforehand and checks that its permission is
    // kept; when false, the write through the link has to create it.
    bool final_exists;
};

void PrintTo(const Through& c, std::ostream* os) { *os << c.name; }

class ContainerLinks : public ContainerFiles, public ::testing::WithParamInterface<Through> {};

// Every link below the folder with its text.
std::vector<std::pair<fs::path, fs::path>> links(const fs::path& dir) {
    std::vector<std::pair<fs::path, fs::path>> out;
    // is_symlink asks about the entry itself, not what it points to, so dangling links are listed
    // too. The iterator does not descend through links to folders by default.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_symlink()) out.emplace_back(e.path(), fs::read_symlink(e.path()));
    std::sort(out.begin(), out.end());
    return out;
}

// The new file replaces the final target; every link stays as it was.
TEST_P(ContainerLinks, AreWrittenThrough) {
    const Through& c = GetParam();
    // Has to exist before the links are made: one case puts a link inside it, and another expects
    // a new file to be created there.
    fs::create_directory(dir_ / "sub");
    const fs::path final_path = dir_ / c.final;
    if (c.final_exists) {
        ASSERT_TRUE(Container::write(final_path, sample_image()).has_value());
        // An unusual mode that common umasks would not produce, so finding it again means it was
        // carried over and not set afresh.
        ASSERT_EQ(::chmod(final_path.c_str(), 0604), 0);
    }
    const fs::path target = dir_ / "eq.kiv";
    ASSERT_TRUE(c.make(dir_, target));
    const auto links_before = links(dir_);

    const Bytes image = generation_image(5, 64);
    ASSERT_TRUE(Container::write(target, image).has_value());
    EXPECT_EQ(*Container::read(final_path), image);
    EXPECT_EQ(*Container::read(target), image);
    struct stat st{};
    // lstat looks at the link itself; had the write replaced the link with a regular file, both
    // reads above could still succeed for a new file at this name.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    if (c.final_exists) {
        ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0604u);
    }
    EXPECT_EQ(links(dir_), links_before);
    // The search is recursive because the temporary file may have been made beside the final
    // target, in "sub", and not beside the link.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Container, ContainerLinks,
    ::testing::Values(
        Through{"to_a_file", [](auto&, auto& at) { return make_link("file.kiv", at); }, "file.kiv", true},
        // Relative link texts are read from the link's own folder.
        Through{"chain_relative_and_absolute",
                [](auto& dir, auto& at) {
                    // The path runs eq.kiv -> l1 -> the absolute path of sub/l2 -> "file.kiv",
                    // which read from l2's own folder is sub/file.kiv. Resolving it from the
                    // folder of eq.kiv would write a file.kiv one level up, and the check on the
                    // final path would fail.
                    return make_link("file.kiv", dir / "sub" / "l2") && make_link(dir / "sub" / "l2", dir / "l1") &&
                           make_link("l1", at);
                },
                "sub/file.kiv", true},
        // As open() through it would: the final target is created.
        Through{"dangling", [](auto&, auto& at) { return make_link("sub/new.kiv", at); }, "sub/new.kiv", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A link planted by someone else in a shared sticky folder (as /tmp) is not
// followed: it could point our write at any file of ours.
TEST_F(ContainerFiles, ForeignLinkInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    // Set separately because the mode given to a folder at creation is cut by the umask; the
    // leading 1 is the sticky bit.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path victim = dir_ / "victim.kiv";
    ASSERT_TRUE(Container::write(victim, sample_image()).has_value());
    const fs::path planted = shared / "eq.kiv";
    ASSERT_TRUE(make_link(victim, planted));
    // lchown changes the owner of the link itself; chown would follow it and give away the victim
    // file instead.
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

    auto r = Container::write(planted, generation_image(9, 64));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errc::archive_io);
    EXPECT_EQ(*Container::read(victim), sample_image());
    // The folder's owner may still be followed, and so is our own link.
    ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
    // The path and the folder are unchanged and only the link's owner differs, so the refusal
    // above must have come from the ownership.
    EXPECT_TRUE(Container::write(planted, generation_image(9, 64)).has_value());
    EXPECT_EQ(*Container::read(victim), generation_image(9, 64));
}

// ---- what dead writers left -----------------------------------------------------

// The id of a process that has exited and been reaped.
pid_t dead_pid() {
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes
    // copied output buffers. The parent must reap it, since an unreaped child still counts as an
    // existing process when its id is probed.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(ContainerFiles, SuccessfulWriteRemovesOnlyWhatDeadWritersLeft) {
    const fs::path target = dir_ / "eq.kiv";
    const std::string dead = std::to_string(dead_pid());
    // A temporary name is this stem, the writer's process id, a dot and ten characters; the two
    // files expected to go use lowercase letters and digits.
    const std::string stem = ".eq.kiv.tmp.";
    auto plant = [&](const std::string& name) {
        std::ofstream(dir_ / name) << "partial";
        return name;
    };
    const std::vector<std::string> removed = {plant(stem + dead + ".abcdefghij"),
                                              plant(stem + dead + ".0123456789")};
    // Each name departs from the removable form in one respect, or carries the id of a live
    // process, so a looser match on any part would delete a file listed here.
    std::vector<std::string> kept = {
        plant(stem + std::to_string(::getpid()) + ".abcdefghij"),   // this process: a writer thread's
        plant(stem + std::to_string(::getppid()) + ".abcdefghij"),  // a live process
        plant(stem + dead + ".abcdefghi"),                           // one random character short
        plant(stem + dead + ".abcdefghijk"),                         // one too many
        plant(stem + dead + ".ABCDEFGHIJ"),                          // not of the alphabet
        plant(stem + dead + ".abcdefghij.x"),
        plant(stem + "0" + dead + ".abcdefghij"),                    // leading zero
        plant(stem + "-" + dead + ".abcdefghij"),
        plant(stem + ".abcdefghij"),
        plant(stem + dead + "x.abcdefghij"),
        plant(".other.kiv.tmp." + dead + ".abcdefghij"),             // another target's
        plant("eq.kiv.tmp." + dead + ".abcdefghij"),
        plant("x" + stem + dead + ".abcdefghij"),
    };
    // Not regular files: a folder, and a link (whose target must survive too).
    fs::create_directory(dir_ / (stem + dead + ".dddddddddd"));
    kept.push_back(stem + dead + ".dddddddddd");
    kept.push_back(plant("linked"));
    ASSERT_TRUE(make_link("linked", dir_ / (stem + dead + ".llllllllll")));
    kept.push_back(stem + dead + ".llllllllll");
    // Locked: its writer lives on where its process id means nothing to us.
    const std::string locked = plant(stem + dead + ".kkkkkkkkkk");
    kept.push_back(locked);
    // flock belongs to the open file description, so this lock also blocks an attempt made through
    // another open in the same process. That lets the test play the living writer; the descriptor
    // must stay open until the successful write is done.
    const int lock = ::open((dir_ / locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Another user's.
    if (::geteuid() == 0) {
        const std::string foreign = plant(stem + dead + ".ffffffffff");
        ASSERT_EQ(::chown((dir_ / foreign).c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    // A failed write removes nothing.
    fs::create_directory(dir_ / "sub");
    // The target becomes a link to a folder, which write refuses. Link and folder are then removed
    // again, so the name is free for the successful write below.
    ASSERT_TRUE(make_link("sub", dir_ / "eq.kiv"));
    EXPECT_FALSE(Container::write(target, sample_image()).has_value());
    fs::remove(dir_ / "eq.kiv");
    fs::remove(dir_ / "sub");
    for (const std::string& name : removed) EXPECT_TRUE(fs::exists(dir_ / name)) << name;

    ASSERT_TRUE(Container::write(target, sample_image()).has_value());
    ::close(lock);
    kept.push_back("eq.kiv");
    std::sort(kept.begin(), kept.end());
    auto now = listing();
    std::sort(now.begin(), now.end());
    // Comparing the complete folder catches errors both ways: a leftover that should have gone,
    // and a file that should have stayed.
    EXPECT_EQ(now, kept);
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

// A file whose size is not what its header declares is not read past the
// header: a sparse file of 2 GiB whose header promises a few bytes costs those.
TEST_F(ContainerFiles, ReadsNoFurtherThanTheHeaderDeclares) {
    const fs::path p = dir_ / "eq.kiv";
    const auto image = sample_image();
    const std::vector<std::pair<const char*, std::uint64_t>> sizes = {
        {"one byte more", image.size() + 1},
        {"sparse, 2 GiB", std::uint64_t{2} << 30},
        {"one byte less", image.size() - 1}};
    for (const auto& [what, size] : sizes) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(Container::write(p, image).has_value());
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
        auto r = Container::read(p);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->size(), 50u) << "read past the header";
        EXPECT_EQ(Container::unpack(*r, "kivgraph").error(), errc::archive_corrupt);
    }
}

TEST_F(ContainerFiles, EmptyFileReadsAsNoBytes) {
    const fs::path p = dir_ / "empty";
    // The braces matter: with parentheses this would declare a stream named p instead of creating
    // the file.
    std::ofstream{p};
    auto r = Container::read(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    // Reading an empty file is no I/O error; it is unpack that judges the contents.
    EXPECT_EQ(Container::unpack(*r, "kivgraph").error(), errc::archive_corrupt);
}

// ---- atomic replacement ---------------------------------------------------------

// The file at p is one complete image of some generation.
void expect_whole(const fs::path& p, std::size_t size) {
    // A failed ASSERT returns only from this function, so looping callers check HasFatalFailure
    // afterwards to stop.
    auto bytes = Container::read(p);
    ASSERT_TRUE(bytes.has_value());
    auto u = Container::unpack(*bytes, "kivgraph");
    ASSERT_TRUE(u.has_value()) << "torn file, code " << static_cast<int>(u.error());
    ASSERT_EQ(u->payload.size(), size);
    std::uint64_t gen;
    std::memcpy(&gen, u->payload.data(), sizeof gen);
    // The whole image is rebuilt from the generation found in the payload. If the start came from
    // generation 3 and the rest from 5, payload byte 8 would be 163 where 101 is expected.
    EXPECT_EQ(*bytes, generation_image(gen, size));
}

// Rewrites p forever with fresh generations; never returns.
[[noreturn]] void writer_loop(const fs::path& p, std::uint64_t first_gen, std::size_t size) {
    // Steps of two let two writers starting at 1 and 2 keep to odd and even generations and never
    // write the same image. A failed write exits with status 3, which the parent tells apart from
    // death by its own signal.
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
    // Half the time of the two writes above, so the average of one. If that were 3000 us, the
    // delays below would range from 0 to 6500 us.
    const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - before)
                              .count() / 2;

    std::mt19937 rng(7);
    std::uniform_int_distribution<long> delay_us(0, 2 * write_us + 500);
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    // Runs at least 10 rounds even on a slow machine, then goes on until 1.5 seconds or 200 rounds
    // are reached, whichever comes first.
    while (rounds < 10 || (rounds < 200 && std::chrono::steady_clock::now() - start <
                                                std::chrono::milliseconds(1500))) {
        ++rounds;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never returns from writer_loop, so it cannot go on with the parent's test.
        // Round 1 starts at generation 3 and round 2 at 5.
        if (child == 0) writer_loop(p, 2 * rounds + 1, kSize);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Without this check, a child that had quit on a failed write would leave the old file
        // intact, and the round would pass without testing anything.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        expect_whole(p, kSize);
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

TEST_F(ContainerFiles, ConcurrentWritersNeverInterleave) {
    constexpr std::size_t kSize = 256 << 10;
    const fs::path p = dir_ / "eq.kiv";
    // Puts a whole file in place before the writers start, so the first read cannot fail merely
    // because neither has finished yet.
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
    // Checked once more after both writers are dead, since the kills may have landed in the middle
    // of a write.
    expect_whole(p, kSize);
}

}  // namespace
