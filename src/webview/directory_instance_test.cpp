#include "webview/directory_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "support/temp_dir.h"

namespace wv {
namespace {

TEST(SingleInstanceLaunch, ByteStringsTravelUnchanged) {
  const Launch cases[] = {
      {{"/usr/bin/penvora-app"}, "/"},
      {{"penvora-app", "", "-x", "not UTF-8 \xff\xfe", std::string("nul\0inside", 10)}, ""},
      {{}, "/home/user/\xc3\x28"},
  };
  for (const auto& launch : cases) {
    auto decoded = decode_launch(encode_launch(launch));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, launch);
  }
}

TEST(SingleInstanceLaunch, AnythingButOneWholeLaunchIsRefused) {
  const std::string whole = encode_launch({{"penvora-app", "a.txt"}, "/tmp"});
  EXPECT_FALSE(decode_launch(""));
  EXPECT_FALSE(decode_launch(whole.substr(0, whole.size() - 1)));
  EXPECT_FALSE(decode_launch(whole + "x"));
  // A count of arguments far beyond the bytes that follow.
  std::string lying = whole;
  lying[4] = '\xff';
  lying[5] = '\xff';
  EXPECT_FALSE(decode_launch(lying));
  // A length prefix beyond the size limit.
  EXPECT_FALSE(decode_launch(std::string("\xff\xff\xff\x7f", 4) + std::string(16, '\0')));
}

// Launches the owner took, as its channel thread hands them over.
struct Taken {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Launch> launches;

  DirectoryInstance::Receiver receiver() {
    return [this](Launch launch, auto) {
      {
        std::lock_guard held(mutex);
        launches.push_back(std::move(launch));
      }
      arrived.notify_all();
      return true;
    };
  }

  // The launches taken once the first has arrived, or none when none arrives in time.
  std::vector<Launch> once_one_arrived() {
    std::unique_lock held(mutex);
    arrived.wait_for(held, std::chrono::seconds(30), [&] { return !launches.empty(); });
    return launches;
  }
};

// A directory in a fresh temporary folder and the claim that made this process its owner, whose
// launches `taken` records.
struct OwnedDirectory {
  test_support::TempDir temp{"single-instance"};
  std::filesystem::path dir = temp.path() / "com.tavrex.vureri";
  Taken taken;
  DirectoryInstance::Claim first =
      DirectoryInstance::claim(dir, taken.receiver(), {{"owner"}, "/"}, std::chrono::seconds(10));
};

TEST(SingleInstanceDirectory, ASecondClaimHandsItsLaunchToTheOwner) {
  OwnedDirectory owned;
  const auto& dir = owned.dir;
  auto& first = owned.first;
  ASSERT_EQ(first.outcome, DirectoryInstance::Outcome::owner) << first.error;
  EXPECT_EQ(first.error, "");
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const Launch second_launch{{"penvora-app", "doc \xff.txt", ""}, "/somewhere"};
  auto second = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, second_launch, std::chrono::seconds(10));
  EXPECT_EQ(second.outcome, DirectoryInstance::Outcome::handed_over) << second.error;
  EXPECT_FALSE(second.owner);
  EXPECT_EQ(owned.taken.once_one_arrived(), std::vector<Launch>{second_launch});

  // Once the owner lets go, the directory is free for the next program, which owns it.
  first.owner.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
  auto third = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"third"}, "/"}, std::chrono::seconds(10));
  EXPECT_EQ(third.outcome, DirectoryInstance::Outcome::owner) << third.error;
}

// The kernel drops the lock of a program that is killed: it never keeps the next start waiting,
// and the socket it left behind is taken over.
TEST(SingleInstanceDirectory, AKilledOwnerLeavesTheDirectoryToTheNextProgram) {
  test_support::TempDir temp{"single-instance"};
  const auto dir = temp.path() / "com.tavrex.vureri";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    auto claim = DirectoryInstance::claim(
        dir, [](Launch, auto) { return false; }, {{"owner"}, "/"}, std::chrono::seconds(10));
    char outcome = claim.outcome == DirectoryInstance::Outcome::owner ? 'o' : 'x';
    (void)!::write(ready[1], &outcome, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char outcome = 0;
  ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(outcome, 'o');
  // While it lives, a launch it refuses to take is not handed over and does not take its place.
  auto refused = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"refused"}}, std::chrono::milliseconds(300));
  EXPECT_EQ(refused.outcome, DirectoryInstance::Outcome::unreachable);
  EXPECT_EQ(refused.error, "the running instance did not take the launch");

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.sock"));
  Taken taken;
  auto next =
      DirectoryInstance::claim(dir, taken.receiver(), {{"next"}, "/"}, std::chrono::seconds(10));
  ASSERT_EQ(next.outcome, DirectoryInstance::Outcome::owner) << next.error;
  auto handed = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"after"}, "/"}, std::chrono::seconds(10));
  EXPECT_EQ(handed.outcome, DirectoryInstance::Outcome::handed_over) << handed.error;
}

// The owner gives a launch one limit from its connection to its answer: a peer that sends a byte
// a second, each arriving well within any limit on a single read, is cut off at that limit instead
// of holding the channel, which serves one launch at a time, from the launches behind it.
TEST(SingleInstanceDirectory, APeerThatTricklesItsLaunchIsCutOffAtOneDeadline) {
  using Clock = std::chrono::steady_clock;
  OwnedDirectory owned;
  const auto& dir = owned.dir;
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  fd::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(peer);
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string slow = encode_launch({{"penvora-app", std::string(100, 'x')}, "/"});
  const auto start = Clock::now();
  bool cut_off = false;
  for (std::size_t sent = 0; sent < slow.size() && Clock::now() - start < std::chrono::seconds(60);
       ++sent) {
    if (::send(peer.get(), slow.data() + sent, 1, MSG_NOSIGNAL) != 1) {
      cut_off = true;
      break;
    }
    // A second between bytes, unless the owner closes the connection meanwhile.
    pollfd closed{peer.get(), POLLIN, 0};
    char answer = 0;
    if (::poll(&closed, 1, 1000) > 0 && ::recv(peer.get(), &answer, 1, 0) <= 0) {
      cut_off = true;
      break;
    }
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(cut_off);
  // The limit is a few seconds; a limit on each read alone would have let the peer go on for the
  // whole minute.
  EXPECT_LT(took, std::chrono::seconds(40));

  const Launch next_launch{{"penvora-app", "next.txt"}, "/"};
  auto next = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, next_launch, std::chrono::seconds(10));
  EXPECT_EQ(next.outcome, DirectoryInstance::Outcome::handed_over) << next.error;
  EXPECT_EQ(owned.taken.once_one_arrived(), std::vector<Launch>{next_launch});
}

// A directory that cannot hold the lock (here a file stands where it belongs) lets the program
// run without it rather than not at all.
TEST(SingleInstanceDirectory, AnUnusableDirectoryIsReportedNotFatal) {
  test_support::TempDir temp{"single-instance"};
  std::ofstream(temp.path() / "blocked") << "a file where a directory belongs";
  auto claim = DirectoryInstance::claim(
      temp.path() / "blocked" / "com.tavrex.vureri", [](Launch, auto) { return true; },
      {{"x"}, "/"}, std::chrono::seconds(1));
  EXPECT_EQ(claim.outcome, DirectoryInstance::Outcome::unlockable);
  EXPECT_TRUE(claim.error.starts_with("could not create ")) << claim.error;
}

// A directory so deep that its socket path does not fit a socket address can still be owned, but
// the owner can never be reached there: a later launch says so at once instead of waiting for it.
TEST(SingleInstanceDirectory, ASocketPathTooLongIsNotWaitedFor) {
  test_support::TempDir temp{"single-instance"};
  const auto dir = temp.path() / std::string(100, 'd') / "com.tavrex.vureri";
  const auto socket = dir / "instance.sock";
  ASSERT_GT(socket.native().size(), 107u);
  auto owner = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"owner"}, "/"}, std::chrono::seconds(10));
  ASSERT_EQ(owner.outcome, DirectoryInstance::Outcome::owner) << owner.error;
  EXPECT_TRUE(owner.error.starts_with("could not open " + socket.string())) << owner.error;

  // Far more patience than the answer may take: a launch that waited it out would fail here.
  const auto patience = std::chrono::seconds(60);
  const auto began = std::chrono::steady_clock::now();
  auto later = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"later"}, "/"}, patience);
  EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2);
  EXPECT_EQ(later.outcome, DirectoryInstance::Outcome::unreachable);
  EXPECT_EQ(later.error, "the path " + socket.string() + " is too long for a socket");
}

}  // namespace
}  // namespace wv
