// SPDX-License-Identifier: MIT
// The safe opens against what may sit at a name: FIFOs with and without a peer, devices,
// directories, sockets, links and hard links, and files longer than the bound.
#include "safe_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using wenvo::files::create_regular_for_writing;
using wenvo::files::Fd;
using wenvo::files::open_regular_for_reading;
using wenvo::files::read_regular_file;

// Runs the safe opens against real files, links, FIFOs and sockets, each test in a temporary
// directory of its own. SetUp() makes that directory and arms the alarm, the tests lay out their
// names through path() and write(), and TearDown() disarms the alarm and removes the tree. Most
// checks compare the whole error text, so a changed wording in the tested functions has to be
// changed here too.
class SafeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/wenvo-safe-file-XXXXXX";
    // mkdtemp() fills in the X's in place, so the template has to be a writable array and is
    // copied to dir_ afterwards.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // An open that waits would hang the suite: the alarm ends it with a clear signal.
    alarm(20);
  }
  void TearDown() override {
    // A pending alarm belongs to the process, not to the test, so it must not outlive this one.
    alarm(0);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // A missing file gives an empty string, the same as an empty one.
  std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
};

TEST_F(SafeFile, ReadsRegularFilesUpToTheLimitAndFollowsLinks) {
  write("secret", "hunter2\n");
  ASSERT_EQ(symlink(path("secret").c_str(), path("link").c_str()), 0);
  for (const char* name : {"secret", "link"}) {
    std::string content, error;
    // The content is 8 bytes, so 8 is the exact fit: the first read asks for 9 and gets 8, the
    // next asks for 1 and gets the end of the file.
    EXPECT_TRUE(read_regular_file(path(name), 8, content, error)) << error;
    EXPECT_EQ(content, "hunter2\n");
  }
  std::string content, error;
  // One byte less: the read asks for 7 + 1 bytes, gets all 8, and that is more than the limit.
  EXPECT_FALSE(read_regular_file(path("secret"), 7, content, error));
  EXPECT_EQ(error, "cannot read " + path("secret") + ": it holds more than 7 bytes");
  EXPECT_TRUE(content.empty());

  write("empty", "");
  // Even with a limit of 0 one byte is asked for, so an empty file passes.
  EXPECT_TRUE(read_regular_file(path("empty"), 0, content, error)) << error;
  EXPECT_TRUE(content.empty());
}

TEST_F(SafeFile, ReadingRefusesWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {path("fifo"), "a FIFO"},             // no writer: a blocking open() would wait for one
      {"/dev/zero", "a character device"},  // endless bytes
      {path("dir"), "a directory"},
  };
  for (const auto& c : cases) {
    std::string content, error;
    EXPECT_FALSE(read_regular_file(c.path, 1 << 20, content, error)) << c.path;
    // "cannot open" and not "cannot read" shows that the type check refused it before a byte was
    // read.
    EXPECT_EQ(error, "cannot open " + c.path + ": it is " + c.kind + ", not a regular file");
  }
  std::string content, error;
  EXPECT_FALSE(read_regular_file(path("missing"), 10, content, error));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

TEST_F(SafeFile, WritingCreatesOrEmptiesARegularFile) {
  std::string error;
  {
    const Fd fd = create_regular_for_writing(path("new"), 0600, error);
    ASSERT_TRUE(fd) << error;
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Blocking again once open.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  }
  // The block above has closed its descriptor by now.
  EXPECT_EQ(contents("new"), "abc");
  {
    const Fd fd = create_regular_for_writing(path("new"), 0600, error);
    ASSERT_TRUE(fd) << error;
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  }
  // "x" and not "xbc": the second open emptied the file before the write.
  EXPECT_EQ(contents("new"), "x");
}

TEST_F(SafeFile, WritingRefusesPlantedNamesAndLeavesTheirTargetsAlone) {
  write("precious", "keep me");
  ASSERT_EQ(symlink(path("precious").c_str(), path("link").c_str()), 0);
  // Following this link with O_CREAT would make "nowhere"; the access() check below looks for
  // that.
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(link(path("precious").c_str(), path("hardlink").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("fifo").c_str(), path("link-to-fifo").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);

  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket");
  // Strictly less, so that the zeroed sun_path keeps a terminating null after the copy.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"link", "it is a symbolic link, which is not followed for writing"},
      {"dangling", "it is a symbolic link, which is not followed for writing"},
      {"hardlink", "it has 2 hard links; it is not emptied"},
      {"fifo", "it is a FIFO, not a regular file"},  // no reader: ENXIO, not a wait
      {"dir", "Is a directory"},
      {"socket", "it is a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    std::string why;
    // The refusals come at different points: open() itself fails for the links, the FIFO, the
    // directory and the socket, while the hard link opens and is refused by its link count, before
    // the ftruncate().
    EXPECT_FALSE(create_regular_for_writing(path(c.name), 0644, why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  close(sock);
  EXPECT_EQ(contents("precious"), "keep me");
  EXPECT_NE(access(path("nowhere").c_str(), F_OK), 0) << "the dangling link's target was made";

  // A FIFO with a reader opens at once without O_NONBLOCK's ENXIO; the type check refuses it.
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string why;
  EXPECT_FALSE(create_regular_for_writing(path("fifo"), 0644, why));
  EXPECT_EQ(why, "it is a FIFO, not a regular file");
  // Read through a link, a FIFO with a writer is refused as well.
  const int writer = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
  // This open succeeds because `reader` is still held; without a reader it would fail with ENXIO.
  ASSERT_GE(writer, 0);
  // Reading follows the link, so fstat() sees the FIFO behind it.
  EXPECT_FALSE(open_regular_for_reading(path("link-to-fifo"), why));
  EXPECT_EQ(why, "it is a FIFO, not a regular file");
  close(writer);
  close(reader);
}

}  // namespace
