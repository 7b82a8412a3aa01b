#include "webview/directory_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/temp_dir.h"
#include "support/trickling_peers.h"

namespace wv {

// A launch as a failing check shows it.
void PrintTo(const Launch& launch, std::ostream* out) {
  *out << "{";
  for (const auto& arg : launch.args) *out << ::testing::PrintToString(arg) << ", ";
  *out << "cwd " << ::testing::PrintToString(launch.cwd) << "}";
}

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
  explicit OwnedDirectory(DirectoryInstance::Limits chosen = {}) : limits(chosen) {}

  DirectoryInstance::Limits limits;
  test_support::TempDir temp{"single-instance"};
  std::filesystem::path dir = temp.path() / "com.tavrex.vureri";
  Taken taken;
  DirectoryInstance::Claim first = DirectoryInstance::claim(dir, taken.receiver(), {{"owner"}, "/"},
                                                            std::chrono::seconds(10), limits);

  // Hands `launch` to the owner as a later start of the program does, with its limits.
  DirectoryInstance::Claim hand_over(const Launch& launch, std::chrono::milliseconds patience) {
    return DirectoryInstance::claim(
        dir, [](Launch, auto) { return true; }, launch, patience, limits);
  }

  // How often the owner ran `launch`, once it has ended: nothing runs after that.
  std::size_t runs_when_ended(const Launch& launch) {
    first.owner.reset();
    std::lock_guard held(taken.mutex);
    return std::count(taken.launches.begin(), taken.launches.end(), launch);
  }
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
  // The launcher learns which process took its launch: here the owner is this very process.
  EXPECT_EQ(second.owner_process, ::getpid());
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

// The owner gives a launch one limit from its acceptance to its answer: a peer that sends a byte a
// second, each arriving well within any limit on a single read, is cut off at that limit instead
// of holding a thread and its buffer of the owner for as long as it likes.
TEST(SingleInstanceDirectory, APeerThatTricklesItsLaunchIsCutOffAtOneDeadline) {
  OwnedDirectory owned;
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;
  test_support::Tricklers peer(owned.dir, 1);
  ASSERT_TRUE(peer.all_connected());
  // The limit is a few seconds; a limit on each read alone would let the peer go on for the
  // hundred seconds its launch takes at this pace.
  EXPECT_TRUE(peer.wait_all_cut_off(std::chrono::seconds(40)));

  const Launch next_launch{{"penvora-app", "next.txt"}, "/"};
  auto next = owned.hand_over(next_launch, std::chrono::seconds(10));
  EXPECT_EQ(next.outcome, DirectoryInstance::Outcome::handed_over) << next.error;
  EXPECT_EQ(owned.taken.once_one_arrived(), std::vector<Launch>{next_launch});
}

// A launch that comes after several same-user peers that trickle theirs is reported as it ended:
// taken and run, or not taken and never run, never the one without the other. Its launcher has
// little patience, and reports whatever the owner's first answer is.
TEST(SingleInstanceDirectory, ALaunchBehindTricklingPeersIsReportedAsItEnded) {
  OwnedDirectory owned;
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;
  test_support::Tricklers peers(owned.dir, 4);
  ASSERT_TRUE(peers.all_connected());

  const Launch launch{{"penvora-app", "real.txt"}, "/"};
  auto handed = owned.hand_over(launch, std::chrono::milliseconds(0));
  // A later launch with ample patience is taken too; an owner that took launches in turn has
  // decided the one above by then.
  const Launch probe{{"penvora-app", "probe.txt"}, "/"};
  auto probed = owned.hand_over(probe, std::chrono::seconds(60));
  EXPECT_EQ(probed.outcome, DirectoryInstance::Outcome::handed_over) << probed.error;

  const bool reported = handed.outcome == DirectoryInstance::Outcome::handed_over;
  const std::size_t runs = owned.runs_when_ended(launch);
  EXPECT_EQ(runs, reported ? 1u : 0u) << "reported " << (reported ? "taken" : "not taken: ")
                                      << handed.error << ", run " << runs << " times";
}

// The owner serves only so many launches at once, so peers that connect and trickle hold bounded
// threads and buffers. A launch beyond them is closed unread, reported not taken and never run;
// once the peers are gone, the next launch is taken.
TEST(SingleInstanceDirectory, LaunchesBeyondTheOnesServedAtOnceAreRefusedUnread) {
  // The peers must still be served when the refused launch comes, however slow the machine.
  OwnedDirectory owned({std::chrono::seconds(60), 2});
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;
  const Launch refused_launch{{"penvora-app", "refused.txt"}, "/"};
  {
    test_support::Tricklers peers(owned.dir, 2);
    ASSERT_TRUE(peers.all_connected());
    auto refused = owned.hand_over(refused_launch, std::chrono::milliseconds(0));
    EXPECT_EQ(refused.outcome, DirectoryInstance::Outcome::unreachable);
    EXPECT_EQ(refused.error, "the running instance did not take the launch");
  }
  const Launch later_launch{{"penvora-app", "later.txt"}, "/"};
  auto later = owned.hand_over(later_launch, std::chrono::seconds(30));
  EXPECT_EQ(later.outcome, DirectoryInstance::Outcome::handed_over) << later.error;
  EXPECT_EQ(owned.runs_when_ended(later_launch), 1u);
  std::lock_guard held(owned.taken.mutex);
  EXPECT_EQ(owned.taken.launches, std::vector<Launch>{later_launch});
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
