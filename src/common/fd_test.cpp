#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/fifo.h"
#include "support/lease.h"
#include "support/proc_state.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

fd::Pipe make_pipe() {
  auto made = fd::make_pipe();
  EXPECT_TRUE(made);
  return made ? std::move(*made) : fd::Pipe{};
}

// A file with `content` in a fresh temporary directory, opened for reading.
fd::UniqueFd file_with(std::string_view content) {
  std::string path = ::testing::TempDir() + "fd_test_XXXXXX";
  fd::UniqueFd file(::mkstemp(path.data()));
  EXPECT_TRUE(file);
  ::unlink(path.c_str());
  EXPECT_TRUE(fd::write_all(file.get(), content));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
  fd::Pipe pipe = make_pipe();
  const int raw = pipe.read_end.get();
  {
    fd::UniqueFd moved(std::move(pipe.read_end));
    EXPECT_FALSE(pipe.read_end);
    EXPECT_EQ(pipe.read_end.get(), -1);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "the destructor closes";

  const int write_raw = pipe.write_end.get();
  const int released = pipe.write_end.release();
  EXPECT_EQ(released, write_raw);
  EXPECT_FALSE(pipe.write_end);
  pipe.write_end.reset();
  EXPECT_TRUE(is_open(released)) << "a released descriptor is the caller's";
  pipe.write_end.reset(released);
  EXPECT_TRUE(pipe.write_end);

  fd::UniqueFd other;
  other = std::move(pipe.write_end);
  EXPECT_EQ(other.get(), released);
  other = fd::UniqueFd();
  EXPECT_FALSE(is_open(released)) << "assignment closes what was owned";
}

TEST(MakePipe, ConnectsTwoCloseOnExecEnds) {
  fd::Pipe pipe = make_pipe();
  for (int end : {pipe.read_end.get(), pipe.write_end.get()})
    EXPECT_EQ(::fcntl(end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << end;
  ASSERT_TRUE(fd::write_all(pipe.write_end.get(), "through"));
  pipe.write_end.reset();
  EXPECT_EQ(fd::read_all(pipe.read_end.get()).value_or("failed"), "through");
}

TEST(UniqueFd, CloseReportsAndLeavesNothingOwned) {
  fd::Pipe pipe = make_pipe();
  const int raw = pipe.read_end.get();
  EXPECT_TRUE(pipe.read_end.close());
  EXPECT_FALSE(pipe.read_end);
  EXPECT_FALSE(is_open(raw));
  const auto again = pipe.read_end.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EBADF);
}

// Whatever the path names, the open answers at once: a FIFO with no peer and a device are
// refused, and the descriptor of what opens blocks as usual.
TEST(OpenFile, RefusesWhatIsNeitherARegularFileNorADirectory) {
  test_support::TempDir dir("open-file");
  const std::string regular = (dir / "doc.txt").string();
  ASSERT_TRUE(fd::write_all(fd::open_file(regular, O_WRONLY | O_CREAT, 0600)->get(),
                            std::string_view("text")));
  test_support::UnwrittenFifo fifo(dir / "pipe");
  const std::string link = (dir / "link").string();
  fs::create_symlink(regular, link);
  const std::string truncated = (dir / "truncated.txt").string();
  std::ofstream(truncated) << "gone";
  struct Case {
    std::string name;
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"regular file", regular, O_RDONLY, 0},
      {"regular file for writing", regular, O_WRONLY | O_APPEND, 0},
      {"directory", dir.path().string(), O_RDONLY, 0},
      {"FIFO without a writer", fifo.string(), O_RDONLY, fd::kNotRegularFile},
      {"FIFO without a reader", fifo.string(), O_WRONLY, ENXIO},
      {"device", "/dev/zero", O_RDONLY, fd::kNotRegularFile},
      {"missing", (dir / "none").string(), O_RDONLY, ENOENT},
      {"link with O_NOFOLLOW", link, O_RDONLY | O_NOFOLLOW, ELOOP},
      {"link followed", link, O_RDONLY, 0},
      {"regular file as a directory", regular, O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"exclusive create over a file", regular, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"create over a file", regular, O_WRONLY | O_CREAT, 0},
      {"truncate", truncated, O_WRONLY | O_TRUNC, 0},
      {"create a new file", (dir / "new").string(), O_WRONLY | O_CREAT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = fd::open_file(c.path, c.flags);
    if (c.error != 0) {
      EXPECT_EQ(opened ? 0 : opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << fd::error_text(opened.error());
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(fd::read_all(fd::open_file(regular, O_RDONLY)->get()), "text");
  EXPECT_EQ(fd::read_all(fd::open_file(truncated, O_RDONLY)->get()), "");
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));
  EXPECT_EQ(fd::read_all(fd::open_file(dir.path().string(), O_RDONLY)->get()).error(), EISDIR);
  EXPECT_EQ(fd::error_text(fd::kNotRegularFile), "not a regular file");
  EXPECT_EQ(fd::error_text(ENOENT), "No such file or directory (os error 2)");
}

// A regular file under a lease (as a file server or an NFS delegation holds one) opens as any open
// does: the open waits while the holder is told and gives the lease up, then succeeds. An open
// that does not wait fails at once with EAGAIN instead.
TEST(OpenFile, WaitsForALeaseToBeGivenUp) {
  if (!test_support::leases_enabled()) GTEST_SKIP() << "file leases are disabled here";
  test_support::TempDir dir("open-file");
  const std::string path = (dir / "leased.txt").string();
  for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE(flags);
    std::ofstream(path, std::ios::trunc) << "leased";
    auto ready = make_pipe();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // The holder: takes a write lease, which any open by another process breaks, says so, waits
      // for the break's signal (SIGIO, kept pending) and gives the lease up. The alarm only keeps
      // a holder that is never told from staying behind.
      ::alarm(120);
      sigset_t io;
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      ::sigprocmask(SIG_BLOCK, &io, nullptr);
      const int file = ::open(path.c_str(), O_RDONLY);
      if (file < 0 || ::fcntl(file, F_SETLEASE, F_WRLCK) != 0) ::_exit(2);
      if (::write(ready.write_end.get(), "l", 1) != 1) ::_exit(3);
      int signal = 0;
      if (::sigwait(&io, &signal) != 0) ::_exit(4);
      ::_exit(::fcntl(file, F_SETLEASE, F_UNLCK) == 0 ? 0 : 5);
    }
    ready.write_end.reset();
    char byte = 0;
    const bool leased = ::read(ready.read_end.get(), &byte, 1) == 1;
    std::expected<fd::UniqueFd, int> opened = std::unexpected(0);
    if (leased) opened = fd::open_file(path, flags);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(leased) << "the holder could not take a lease, status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(opened) << fd::error_text(opened.error());
    if (flags == O_RDONLY) {
      EXPECT_EQ(fd::read_all(opened->get()), "leased");
    }
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(ReadAll, ReadsToTheEnd) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", "some text\n"},
      {"binary", std::string("\0\xFF\x01", 3)},
      {"larger than one read", std::string(200000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    const fd::UniqueFd file = file_with(c.content);
    const auto text = fd::read_all(file.get());
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(*text, c.content) << c.what;
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    const auto bytes = fd::read_all_bytes(file.get());
    ASSERT_TRUE(bytes) << c.what;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content) << c.what;
  }
}

TEST(ReadAll, ReadsFilesWhoseSizeSaysNothing) {
  // Files under /proc report a size of 0 but have content.
  const fd::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status);
  const auto text = fd::read_all(status.get());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Name:")) << *text;
}

TEST(ReadAll, FailsWithTheErrno) {
  const fd::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto text = fd::read_all(dir.get());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), EISDIR);
  const auto bytes = fd::read_all_bytes(-1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), EBADF);
}

// One byte past the limit tells that more follow, and nothing beyond it is taken from the file,
// whatever its size said: the file position shows how far the read went.
TEST(ReadAtMost, StopsOneBytePastTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool more;
  };
  const Case cases[] = {
      {0, 0, false},    {1, 0, true},        {99, 100, false},      {100, 100, false},
      {101, 100, true}, {300000, 100, true}, {300000, 70000, true}, {200000, 300000, false},
  };
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const fd::UniqueFd file = file_with(content);
    const auto read = fd::read_at_most(file.get(), c.limit);
    ASSERT_TRUE(read) << c.size << "/" << c.limit;
    EXPECT_EQ(read->more, c.more) << c.size << "/" << c.limit;
    EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()),
              content.substr(0, std::min(c.size, c.limit)))
        << c.size << "/" << c.limit;
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), static_cast<off_t>(std::min(c.size, c.limit + 1)))
        << c.size << "/" << c.limit;
  }

  // A file whose size says 0 while it holds more (as one growing behind the size does): the read
  // still ends one byte past the limit.
  const fd::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status);
  const auto head = fd::read_at_most(status.get(), 5);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->more);
  EXPECT_EQ(std::string(head->bytes.begin(), head->bytes.end()), "Name:");
  EXPECT_EQ(::lseek(status.get(), 0, SEEK_CUR), 6);

  // A pipe keeps what the read did not take.
  fd::Pipe pipe = make_pipe();
  ASSERT_TRUE(fd::write_all(pipe.write_end.get(), std::string_view("0123456789")));
  pipe.write_end.reset();
  const auto piped = fd::read_at_most(pipe.read_end.get(), 3);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(piped->more);
  EXPECT_EQ(std::string(piped->bytes.begin(), piped->bytes.end()), "012");
  EXPECT_EQ(fd::read_all(pipe.read_end.get()), "456789");

  const auto failed = fd::read_at_most(-1, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EBADF);
}

TEST(ReadUpTo, FillsTheBufferOrStopsAtTheEnd) {
  const std::string content = std::string(100000, 'a') + "tail";
  const fd::UniqueFd file = file_with(content);
  std::vector<std::uint8_t> buffer(8);

  // Positioned reads leave the file position alone.
  auto got = fd::read_up_to(file.get(), buffer, content.size() - 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "tail");
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);
  got = fd::read_up_to(file.get(), buffer, content.size() + 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);

  // Sequential reads go on from the position, through a pipe's short reads too.
  std::vector<std::uint8_t> all(content.size() + 1);
  got = fd::read_up_to(file.get(), all);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(all.begin(), all.begin() + static_cast<long>(*got)), content);

  fd::Pipe pipe = make_pipe();
  std::jthread writer([&] {
    for (const char* piece : {"one ", "two ", "three"}) {
      EXPECT_TRUE(fd::write_all(pipe.write_end.get(), std::string_view(piece)));
    }
    pipe.write_end.reset();
  });
  std::vector<std::uint8_t> words(64);
  got = fd::read_up_to(pipe.read_end.get(), words);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(words.begin(), words.begin() + static_cast<long>(*got)), "one two three");

  got = fd::read_up_to(-1, buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EBADF);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndReadAllTakesItAll) {
  // A pipe takes far less than this at once, so the writes come back short while the reader
  // drains it, and the reader sees no size and stops only when the writer closes.
  fd::Pipe pipe = make_pipe();
  std::vector<std::uint8_t> content(1 << 20);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(fd::write_all(pipe.write_end.get(), std::span<const std::uint8_t>(content)));
    pipe.write_end.reset();
  });
  const auto bytes = fd::read_all_bytes(pipe.read_end.get());
  writer.join();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, content);
}

TEST(WriteAll, FailsWithTheErrno) {
  fd::Pipe pipe = make_pipe();
  const auto written = fd::write_all(pipe.read_end.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EBADF);
  EXPECT_TRUE(fd::write_all(pipe.read_end.get(), "")) << "nothing to write is no failure";
}

void make_non_blocking(int descriptor) {
  ASSERT_EQ(::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK), 0);
}

// Another process may leave a shared pipe non-blocking. Writing waits for room in it and reading
// waits for input, where the plain calls fail with EAGAIN.
TEST(WriteAllWaiting, WaitsForRoomInAPipeLeftNonBlocking) {
  fd::Pipe pipe = make_pipe();
  make_non_blocking(pipe.write_end.get());
  // Fill the pipe: a plain write then finds no room.
  std::string filler;
  while (true) {
    auto written = fd::write_all(pipe.write_end.get(), std::string(4096, 'f'));
    if (!written) {
      ASSERT_EQ(written.error(), EAGAIN);
      break;
    }
    filler.append(4096, 'f');
  }
  std::string content(1 << 18, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(fd::write_all_waiting(pipe.write_end.get(), content));
    pipe.write_end.reset();
  });
  const auto bytes = fd::read_all(pipe.read_end.get());
  writer.join();
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), filler.size() + content.size());
  EXPECT_TRUE(bytes->ends_with(content));
}

TEST(ReadSome, WaitsForInputOnAPipeLeftNonBlocking) {
  fd::Pipe pipe = make_pipe();
  make_non_blocking(pipe.read_end.get());
  char buffer[16];
  std::atomic<pid_t> reader_tid{0};
  std::expected<std::size_t, int> first = std::unexpected(0);
  std::thread reader([&] {
    reader_tid = ::gettid();
    first = fd::read_some(pipe.read_end.get(), buffer);
  });
  // Written only once the reader sleeps on the empty pipe, so that its read found nothing there.
  // The bound only keeps a reader that never sleeps from hanging the test.
  for (int looks = 0; reader_tid == 0 || test_support::thread_state(reader_tid) != 'S'; ++looks) {
    ASSERT_LT(looks, 60'000) << "the reader never waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fd::write_all(pipe.write_end.get(), "abc"));
  reader.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(std::string_view(buffer, *first), "abc");
  pipe.write_end.reset();
  EXPECT_EQ(fd::read_some(pipe.read_end.get(), buffer), 0u) << "the end of the pipe";
  EXPECT_EQ(fd::read_some(-1, buffer), std::unexpected(EBADF));
}

}  // namespace
