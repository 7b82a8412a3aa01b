#include "client/start_turn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/foreign_addresses.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using start_turn::Note;
using start_turn::Place;
using start_turn::Program;
using start_turn::Seat;
using start_turn::Turn;

constexpr uid_t other_user = test_support::kForeignUser;

TEST(Note, ReadsBackWhatWasWrittenAndNothingElse) {
  const std::vector<Note> notes = {
      {"1-2", std::nullopt, ""},
      {"3-4", Program{4242, 987654321}, ""},
      {"5-6", std::nullopt, "started /x but it cannot be reached: no room"},
  };
  for (const Note& note : notes) {
    const Note back = start_turn::parse_note(start_turn::note_text(note));
    EXPECT_EQ(back.serial, note.serial);
    EXPECT_EQ(back.program, note.program);
    EXPECT_EQ(back.reason, note.reason);
  }
  for (const std::string text :
       {"", "garbage", "program 12\n", "program -3 5\n", "program 4 x\n"}) {
    const Note read = start_turn::parse_note(text);
    EXPECT_FALSE(read.program) << text;
    EXPECT_EQ(read.reason, "") << text;
  }
}

TEST(Program, RunsOnlyWhileTheSameProcessRuns) {
  const auto own = process::start_time(::getpid());
  ASSERT_TRUE(own);
  EXPECT_TRUE(start_turn::runs({::getpid(), *own}));
  // The same id with another start time is a later process that took the id.
  EXPECT_FALSE(start_turn::runs({::getpid(), *own + 1}));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended and not yet reaped, it runs no more; reaped, it is gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process::start_time(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process::start_time(child));
}

// Sets XDG_RUNTIME_DIR for one test and puts it back afterwards.
class RuntimeVariable {
 public:
  explicit RuntimeVariable(const std::string& value) {
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) was_ = was;
    ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
  }
  ~RuntimeVariable() {
    if (was_)
      ::setenv("XDG_RUNTIME_DIR", was_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> was_;
};

// Only a folder of this user's that nobody else may enter holds the turn: any other would let
// another user take or forge it.
TEST(OwnRuntimeFolder, OnlyAPrivateDirectoryOfThisUser) {
  test_support::TempDir temp("penvora-turn");
  const fs::path own = temp / "own", open = temp / "open", file = temp / "file",
                 link = temp / "link", others = temp / "others";
  fs::create_directory(own);
  ::chmod(own.c_str(), 0700);
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0700);
  fs::create_directory_symlink(own, link);
  fs::create_directory(others);
  ::chmod(others.c_str(), 0700);
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(others.c_str(), other_user, other_user), 0);
  }

  struct Case {
    fs::path folder;
    bool taken;
  };
  std::vector<Case> cases = {{own, true}, {open, false}, {file, false}, {link, false}};
  if (root) cases.push_back({others, false});
  for (const auto& c : cases) {
    RuntimeVariable variable(c.folder.string());
    EXPECT_EQ(start_turn::own_runtime_folder(), c.taken ? std::optional(c.folder) : std::nullopt)
        << c.folder;
  }
}

// A data folder that can hold nothing: a file stands where its parent belongs.
fs::path unusable_data_folder(const test_support::TempDir& temp) {
  std::ofstream(temp / "data") << "a file where a directory belongs";
  return temp / "data" / "com.tavrex.vureri";
}

// The turn of a data folder in a runtime folder, or on abstract addresses only.
struct Where {
  std::string name;
  bool runtime;
};
const Where places[] = {{"in the runtime folder", true}, {"on an abstract address", false}};

Place place_in(const test_support::TempDir& temp, const fs::path& data, bool runtime) {
  if (!runtime) return start_turn::place_for(data, std::nullopt);
  fs::create_directory(temp / "run");
  ::chmod((temp / "run").c_str(), 0700);
  return start_turn::place_for(data, temp / "run");
}

// One holder at a time, whatever the data folder can hold; its reason reaches a client that was
// waiting, but not one that came after it was given.
TEST(Seat, OneHolderAndItsReasonReachesTheWaiters) {
  for (const Where& where : places) {
    SCOPED_TRACE(where.name);
    test_support::TempDir temp("penvora-turn");
    const fs::path data = unusable_data_folder(temp);
    const Place place = place_in(temp, data, where.runtime);
    Seat first(data, place), second(data, place);

    auto held = first.take();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->has_value());
    for (int look = 0; look < 3; ++look) {
      auto waiting = second.take();
      ASSERT_TRUE(waiting);
      EXPECT_FALSE(waiting->has_value());
      EXPECT_FALSE(second.wait(std::chrono::milliseconds(10)));
    }
    (*held)->hand_on("it cannot listen");
    EXPECT_EQ(second.wait(std::chrono::milliseconds(10)), "it cannot listen");

    // A client that asks afterwards starts afresh once the turn is free.
    Seat later(data, place);
    held->reset();
    auto taken = later.take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->has_value());
  }
}

// This process, as a running program.
Program this_process() {
  return {::getpid(), process::start_time(::getpid()).value_or(0)};
}

// Runs `body` with a data folder that can hold the note and its turn's place, once in the runtime
// folder and once on an abstract address.
template <typename Body>
void in_each_place(Body body) {
  for (const Where& where : places) {
    SCOPED_TRACE(where.name);
    test_support::TempDir temp("penvora-turn");
    const fs::path data = temp / "data" / "com.tavrex.vureri";
    body(data, place_in(temp, data, where.runtime));
  }
}

// The program that an earlier holder started is awaited while it runs: the next holder finds it in
// the note instead of starting another. One that has answered, or is gone, is not.
TEST(Seat, TheNextHolderFindsTheProgramStillStarting) {
  const Program running = this_process();
  ASSERT_NE(running.start_time, 0u);
  in_each_place([&](const fs::path& data, const Place& place) {
    {
      Seat seat(data, place);
      auto turn = seat.take();
      ASSERT_TRUE(turn && turn->has_value());
      EXPECT_FALSE((*turn)->starting());
      (*turn)->note_program(running);
    }
    {
      Seat seat(data, place);
      auto turn = seat.take();
      ASSERT_TRUE(turn && turn->has_value());
      EXPECT_EQ((*turn)->starting(), running);
      (*turn)->forget_program();
    }
    {
      Seat seat(data, place);
      auto turn = seat.take();
      ASSERT_TRUE(turn && turn->has_value());
      EXPECT_FALSE((*turn)->starting());
      (*turn)->note_program({running.pid, running.start_time + 1});
    }
    Seat seat(data, place);
    auto turn = seat.take();
    ASSERT_TRUE(turn && turn->has_value());
    EXPECT_FALSE((*turn)->starting());
  });
}

// How a holder's program ended reaches a client that was waiting for it, even one that looks only
// once the next holder has noted a program of its own; a client that first asked after the end was
// told passes it over, then and after the next holder's note.
TEST(Seat, AProgramsEndStaysForItsWaitersPastTheNextHoldersNote) {
  const Program running = this_process();
  in_each_place([&](const fs::path& data, const Place& place) {
    Seat first(data, place), waiter(data, place);
    auto held = first.take();
    ASSERT_TRUE(held && held->has_value());
    (*held)->note_program(running);
    (*held)->hand_on("it ended");
    held->reset();

    Seat later(data, place);
    auto next = later.take();
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->has_value());
    (*next)->note_program({running.pid, running.start_time + 1});
    EXPECT_EQ(waiter.wait(std::chrono::milliseconds(10)), "it ended");
    next->reset();

    Seat latest(data, place);
    auto last = latest.take();
    ASSERT_TRUE(last) << last.error();
    EXPECT_TRUE(last->has_value());
  });
}

// Addresses that other users hold are passed over by every client of this user alike, so they
// still share one turn, and its holder's reason still reaches them.
TEST(Seat, AddressesOfOtherUsersArePassedOverTogether) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::TempDir temp("penvora-turn");
  const fs::path data = unusable_data_folder(temp);
  const Place place = start_turn::place_for(data, std::nullopt);
  // The first listens, the second does not.
  test_support::ForeignAddresses stranger({place.address + ".0", place.address + ".1"}, 1);
  ASSERT_TRUE(stranger.ready());

  Seat first(data, place), second(data, place);
  std::optional<Turn> held;
  for (int look = 0; look < 100 && !held; ++look) {
    auto taken = first.take();
    ASSERT_TRUE(taken);
    if (*taken) held = std::move(**taken);
    auto waiting = second.take();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->has_value()) << "two clients hold the turn at once";
  }
  ASSERT_TRUE(held) << "the turn was never had";
  for (int look = 0; look < 20; ++look) {
    auto waiting = second.take();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->has_value()) << "two clients hold the turn at once";
  }
  held->hand_on("it cannot listen");
  EXPECT_EQ(second.wait(std::chrono::milliseconds(10)), "it cannot listen");
}

}  // namespace
