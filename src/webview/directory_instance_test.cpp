#include "webview/directory_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/poll.h"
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
  using std::chrono::steady_clock;
  // A launcher of an older build names no moment; the moment travels to the nanosecond.
  const std::optional<steady_clock::time_point> moments[] = {
      std::nullopt,
      steady_clock::now() + std::chrono::nanoseconds(123456789),
      steady_clock::time_point(std::chrono::nanoseconds(0x0102030405060708)),
  };
  for (const auto& launch : cases) {
    for (const auto& moment : moments) {
      auto decoded = decode_launch(encode_launch(launch, moment));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->launch, launch);
      EXPECT_EQ(decoded->decide_by, moment);
    }
  }
}

// A launcher's moment means the same in the owner only if the steady clock is CLOCK_MONOTONIC,
// which every process of the machine reads alike.
TEST(SingleInstanceLaunch, TheSteadyClockIsTheMachinesMonotonicClock) {
  auto monotonic = [] {
    timespec now{};
    EXPECT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
  };
  const auto before = monotonic();
  const auto steady = monotonic_nanoseconds(std::chrono::steady_clock::now());
  const auto after = monotonic();
  EXPECT_LE(before, steady);
  EXPECT_LE(steady, after);
  // A reading beyond the clock's range is a moment long past, never one far ahead.
  EXPECT_LT(from_monotonic_nanoseconds(~std::uint64_t(0)), std::chrono::steady_clock::now());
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
  // After the launch comes a moment of eight bytes or nothing, whatever the size says.
  for (std::size_t extra : {1u, 7u, 9u, 16u}) {
    std::string longer = whole + std::string(extra, '\x01');
    longer[0] = static_cast<char>(static_cast<unsigned char>(longer[0]) + extra);
    EXPECT_FALSE(decode_launch(longer)) << extra << " bytes more";
  }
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
  // How long a launch takes to be taken in this run with no peers: the launch after the peers
  // are bound by a few times that plus a margin, which a busy machine slows alike, far below the
  // 60 seconds after which the owner would give up on the peers by itself.
  const Launch early_launch{{"penvora-app", "early.txt"}, "/"};
  const auto early_began = std::chrono::steady_clock::now();
  auto early = owned.hand_over(early_launch, test_support::kStepLimit);
  const auto unhindered = std::chrono::steady_clock::now() - early_began;
  ASSERT_EQ(early.outcome, DirectoryInstance::Outcome::handed_over) << early.error;
  const Launch refused_launch{{"penvora-app", "refused.txt"}, "/"};
  {
    test_support::Tricklers peers(owned.dir, 2);
    ASSERT_TRUE(peers.all_connected());
    auto refused = owned.hand_over(refused_launch, std::chrono::milliseconds(0));
    EXPECT_EQ(refused.outcome, DirectoryInstance::Outcome::unreachable);
    EXPECT_EQ(refused.error, "the running instance did not take the launch");
  }
  const Launch later_launch{{"penvora-app", "later.txt"}, "/"};
  const auto later_began = std::chrono::steady_clock::now();
  auto later = owned.hand_over(later_launch, test_support::kStepLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - later_began,
            test_support::prompt_bound(unhindered, 4, std::chrono::seconds(5)));
  EXPECT_EQ(later.outcome, DirectoryInstance::Outcome::handed_over) << later.error;
  EXPECT_EQ(owned.runs_when_ended(later_launch), 1u);
  std::lock_guard held(owned.taken.mutex);
  EXPECT_EQ(owned.taken.launches, (std::vector<Launch>{early_launch, later_launch}));
}

// The owner decides a launch by the moment its launcher names and refuses, unread by the receiver,
// one whose moment has passed by the time it is read; a launcher of an older build, which names
// none, gets the owner's own limit from the acceptance.
TEST(SingleInstanceDirectory, ALaunchIsDecidedByItsLaunchersMomentAndRefusedPastIt) {
  using std::chrono::steady_clock;
  OwnedDirectory owned({std::chrono::seconds(20), 8});
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;
  // Replaces the recording receiver: each launch and the moment it was given.
  std::mutex mutex;
  std::vector<std::pair<Launch, steady_clock::time_point>> received;
  owned.first.owner.reset();
  owned.first = DirectoryInstance::claim(
      owned.dir,
      [&](Launch launch, steady_clock::time_point deadline) {
        std::lock_guard held(mutex);
        received.emplace_back(std::move(launch), deadline);
        return true;
      },
      {{"owner"}, "/"}, std::chrono::seconds(10), owned.limits);
  ASSERT_EQ(owned.first.outcome, DirectoryInstance::Outcome::owner) << owned.first.error;

  struct Case {
    const char* name;
    std::optional<steady_clock::duration> from_now;  // the moment named, from now; none: no moment
    char answer;
  };
  const Case cases[] = {
      {"past", -std::chrono::milliseconds(1), 'n'},
      {"long past", -std::chrono::hours(1), 'n'},
      {"ahead", std::chrono::minutes(10), 'y'},
      {"none", std::nullopt, 'y'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch launch{{"penvora-app", c.name}, "/"};
    std::optional<steady_clock::time_point> moment;
    if (c.from_now) moment = steady_clock::now() + *c.from_now;
    auto peer = test_support::connect_to_owner(owned.dir);
    ASSERT_TRUE(peer);
    const auto sent_at = steady_clock::now();
    const std::string bytes = encode_launch(launch, moment);
    ASSERT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // The hang guard only keeps a stuck owner from stalling the test.
    pollfd waiting{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60'000), 1);
    char answer = 0;
    ASSERT_EQ(::recv(peer.get(), &answer, 1, 0), 1);
    EXPECT_EQ(answer, c.answer);

    std::lock_guard held(mutex);
    const auto run = std::find_if(received.begin(), received.end(),
                                  [&](const auto& each) { return each.first == launch; });
    if (c.answer == 'n') {
      EXPECT_EQ(run, received.end()) << "a launch past its moment reached the receiver";
      continue;
    }
    ASSERT_NE(run, received.end());
    if (moment) {
      EXPECT_EQ(run->second, *moment);
    } else {
      EXPECT_GT(run->second, sent_at);
      EXPECT_LE(run->second, steady_clock::now() + owned.limits.launch);
    }
  }
}

// An owner that was stopped (as a debugger or Ctrl-Z stops it) while a launch waited for it to
// accept, and goes on once its launcher has given up, refuses that launch rather than run it: the
// launcher reported it not taken. A later launch is taken as usual.
TEST(SingleInstanceDirectory, AStoppedOwnerNeverRunsALaunchWhoseLauncherGaveUp) {
  test_support::TempDir temp{"single-instance"};
  const auto dir = temp.path() / "com.tavrex.vureri";
  // A short limit keeps the launcher's wait short; its moment is that limit from its connection.
  const LaunchLimits limits{std::chrono::milliseconds(200), 8};
  int ready[2], runs[2], end[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(runs), 0);
  ASSERT_EQ(::pipe(end), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    ::close(ready[0]);
    ::close(runs[0]);
    ::close(end[1]);
    // Each launch the owner runs is one line on `runs`.
    auto claim = DirectoryInstance::claim(
        dir,
        [&](Launch launch, auto) {
          const std::string line = launch.args.back() + "\n";
          (void)!::write(runs[1], line.data(), line.size());
          return true;
        },
        {{"owner"}, "/"}, std::chrono::seconds(10), limits);
    char outcome = claim.outcome == DirectoryInstance::Outcome::owner ? 'o' : 'x';
    (void)!::write(ready[1], &outcome, 1);
    char byte = 0;
    (void)!::read(end[0], &byte, 1);
    // Every launch being served is decided before the owner goes.
    claim.owner.reset();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(runs[1]);
  ::close(end[0]);
  char outcome = 0;
  ASSERT_EQ(::read(ready[0], &outcome, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(outcome, 'o');

  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, WUNTRACED), owner);
  ASSERT_TRUE(WIFSTOPPED(status));
  auto given_up = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"penvora-app", "real.txt"}, "/"},
      std::chrono::milliseconds(0), limits);
  EXPECT_EQ(given_up.outcome, DirectoryInstance::Outcome::unreachable);
  EXPECT_EQ(given_up.error, "the running instance did not take the launch");
  ASSERT_EQ(::kill(owner, SIGCONT), 0);

  auto later = DirectoryInstance::claim(
      dir, [](Launch, auto) { return true; }, {{"penvora-app", "later.txt"}, "/"},
      std::chrono::seconds(30), limits);
  EXPECT_EQ(later.outcome, DirectoryInstance::Outcome::handed_over) << later.error;
  ::close(end[1]);
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string ran;
  char buffer[256];
  for (ssize_t n; (n = ::read(runs[0], buffer, sizeof buffer)) > 0;) ran.append(buffer, n);
  ::close(runs[0]);
  EXPECT_EQ(ran, "later.txt\n");
}

// A directory that cannot hold the lock (here a file stands where it belongs) lets the program
// run without it rather than not at all.
// An owner that is ending answers every launch that it is, and lets go only once its last writes
// are done, however long they take: its launcher keeps waiting past its patience, then becomes the
// next program instead of giving up while the owner still answers.
TEST(SingleInstanceDirectory, ALaunchWaitsOutAnEndingOwnerAndBecomesTheNextProgram) {
  test_support::TempDir temp{"single-instance"};
  const auto dir = temp.path() / "com.tavrex.vureri";
  std::mutex mutex;
  std::condition_variable refused;
  int refusals = 0;
  auto first = DirectoryInstance::claim(
      dir,
      [&](Launch, auto) {
        {
          std::lock_guard held(mutex);
          ++refusals;
        }
        refused.notify_all();
        return false;
      },
      {{"owner"}, "/"}, std::chrono::seconds(10));
  ASSERT_EQ(first.outcome, DirectoryInstance::Outcome::owner) << first.error;
  first.owner->ending();

  const auto patience = std::chrono::milliseconds(200);
  const auto began = std::chrono::steady_clock::now();
  auto later = std::async(std::launch::async, [&] {
    return DirectoryInstance::claim(
        dir, [](Launch, auto) { return true; }, {{"later"}, "/"}, patience);
  });
  // Refused again and again, well past its patience, the launch is still waiting.
  {
    std::unique_lock held(mutex);
    ASSERT_TRUE(refused.wait_for(held, test_support::kStepLimit, [&] {
      return refusals >= 5 && std::chrono::steady_clock::now() - began > patience * 3;
    }));
    const int seen = refusals;
    ASSERT_TRUE(refused.wait_for(held, test_support::kStepLimit, [&] { return refusals > seen; }));
  }
  ASSERT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << later.get().error;

  first.owner.reset();
  const auto next = later.get();
  EXPECT_EQ(next.outcome, DirectoryInstance::Outcome::owner) << next.error;
}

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
