/*
 * Drives the installer, the lifecycle step runner and the install lock with fake packages and
 * steps that record what happens to them. The steps of a test append their names to one shared
 * vector, so its content shows both which steps ran and in what order. Log output goes to string
 * streams and is checked as text. The lock tests use a temporary home directory, and one has a
 * second thread hold the lock while the main thread waits for it.
 */
#include "install/installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/environ.h"
#include "host/logger.h"
#include "install/install_test_util.h"
#include "install/lock.h"
#include "net/context.h"
#include "support/env_lookup.h"
#include "support/run.h"

namespace velmora::install {
namespace {

using testutil::CapturedSink;

// A step that notes its name in a vector owned by the test and then succeeds or fails as told. The
// vector is held by plain pointer, so it has to outlive the step.
struct FakeStep : Step {
  FakeStep(std::string n, std::vector<std::string>* ran, bool fail = false)
      : name(std::move(n)), ran(ran), fail(fail) {}
  std::string GetDescription() const override { return name + " does things"; }
  std::string GetName() const override { return name; }
  Status Run(Logger&) override {
    // Recorded before the failure is decided, so a failing step also appears in the list.
    ran->push_back(name);
    if (fail) return Fail(name + " broke");
    return Ok();
  }
  std::string name;
  std::vector<std::string>* ran;
  bool fail;
};

// A package whose answers are set through its fields and which counts the questions put to it:
// asked for NeedsInstall, plans for Plan. By default it needs installing and has no dependencies.
struct FakePackage : Package {
  std::string name;
  bool needs = true;
  bool planned = false;
  int plans = 0;
  int asked = 0;
  std::vector<PackagePtr> deps;
  Steps steps;
  std::optional<Error> planError;

  std::vector<PackagePtr> GetDependencies() override { return deps; }
  std::string GetDescription() const override { return name; }
  std::string GetName() const override { return name; }
  bool IsPlanned() const override { return planned; }
  bool NeedsInstall() override {
    ++asked;
    return needs;
  }
  Result<Steps> Plan(InstallOptions&) override {
    // The flag and the counter change before planError is looked at, so a failed planning attempt
    // is counted as well.
    planned = true;
    ++plans;
    if (planError) return std::unexpected(*planError);
    // Returns a copy of the list, but the steps in it are shared pointers, so the ones that run
    // are those the test created.
    return steps;
  }
};

std::shared_ptr<FakePackage> pkg(std::string name, Steps steps) {
  auto p = std::make_shared<FakePackage>();
  p->name = std::move(name);
  p->steps = std::move(steps);
  return p;
}

TEST(Installer, DependenciesFirstEachOnceAndNumbered) {
  std::vector<std::string> ran;
  auto shared = pkg("shared", {std::make_shared<FakeStep>("S", &ran)});
  auto absent = pkg("absent", {std::make_shared<FakeStep>("never", &ran)});
  absent->needs = false;
  auto hidden = pkg("hidden", {std::make_shared<FakeStep>("hidden", &ran)});
  absent->deps = {hidden};
  auto a = pkg("a", {std::make_shared<FakeStep>("A", &ran)});
  // Planning a takes shared first, giving S, then skips absent, then adds A. When b comes, shared
  // is already planned, so only B is added: S, A, B.
  a->deps = {shared, absent};
  auto b = pkg("b", {std::make_shared<FakeStep>("B", &ran)});
  b->deps = {shared};
  CapturedSink c;
  InstallOptions opts;
  Installer inst({a, b}, std::make_shared<CheckmarkLogger>(false, false, c.sink()), &opts);
  ASSERT_TRUE(inst.run());
  EXPECT_EQ(ran, (std::vector<std::string>{"S", "A", "B"}));
  EXPECT_EQ(shared->plans, 1);
  // The dependencies of a package that needs no install are not even asked whether they need one.
  EXPECT_EQ(hidden->asked, 0);
  std::string out = c.out.str();
  // Numbering starts at 0 and runs on across packages instead of starting again for each.
  EXPECT_NE(out.find("[✓] Steps planned:\n[INFO] 0: S\n[INFO] 1: A\n[INFO] 2: B\n"
                     "[SUCCESS] Done planning installation steps complete\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n▸ A\n" + std::string(kStageDivider) +
                     "\n[INFO] A does things\n[SUCCESS] A complete\n"),
            std::string::npos);
}

TEST(Installer, EmptyPlanStillPlans) {
  CapturedSink c;
  InstallOptions opts;
  // No packages is a valid plan: it succeeds and still reports that planning is complete.
  Installer inst({}, std::make_shared<CheckmarkLogger>(false, false, c.sink()), &opts);
  ASSERT_TRUE(inst.run());
  EXPECT_NE(c.out.str().find("Done planning installation steps complete"), std::string::npos);
}

TEST(Installer, FailingStepStopsWithItsErrorAndNoCompletion) {
  std::vector<std::string> ran;
  auto p = pkg(
      "p", {std::make_shared<FakeStep>("one", &ran), std::make_shared<FakeStep>("two", &ran, true),
            std::make_shared<FakeStep>("three", &ran)});
  CapturedSink c;
  InstallOptions opts;
  Installer inst({p}, std::make_shared<CheckmarkLogger>(false, false, c.sink()), &opts);
  auto st = inst.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "two broke");
  // Step two is listed because it started; three is missing because the first failure ends the
  // run. The completion line printed for one must not appear for two.
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(c.out.str().find("one complete"), std::string::npos);
  EXPECT_EQ(c.out.str().find("two complete"), std::string::npos);
}

TEST(Installer, PlanningErrorRunsNothing) {
  std::vector<std::string> ran;
  auto dep = pkg("dep", {std::make_shared<FakeStep>("D", &ran)});
  auto p = pkg("p", {});
  // The dependency is planned before p reports its error, so a step is already waiting by then. It
  // still must not run, because running starts only when all planning has succeeded.
  p->deps = {dep};
  p->planError = Error("no way");
  CapturedSink c;
  InstallOptions opts;
  Installer inst({p}, std::make_shared<CheckmarkLogger>(false, false, c.sink()), &opts);
  auto st = inst.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no way");
  EXPECT_TRUE(ran.empty());
  // The failure mark goes to the error stream, and nothing else does.
  EXPECT_EQ(c.err.str(), "[✗] Planning\n");
}

// A step that cancels the plan's context as it runs.
struct CancellingStep : FakeStep {
  CancellingStep(std::string n, std::vector<std::string>* ran, std::function<void()> cancel)
      : FakeStep(std::move(n), ran), cancel(std::move(cancel)) {}
  Status Run(Logger& log) override {
    // Cancels first and then runs normally, so this step itself still succeeds and the effect is
    // seen on the next one.
    cancel();
    return FakeStep::Run(log);
  }
  std::function<void()> cancel;
};

// The plan ends with the context its caller hands down, not the process's:
// no step starts once it is done, whether it was done before the plan or the
// step before cancelled it; the step that would have run next has failed.
TEST(Installer, TheCallersContextEndsThePlan) {
  struct Case {
    std::string name;
    bool cancelFirst;
    std::vector<std::string> ran;
    std::string err;
  } cases[] = {
      {"done before the plan", true, {}, "one: interrupted"},
      {"cancelled by a step", false, {"one"}, "two: interrupted"},
  };
  for (const auto& c : cases) {
    // The same steps go through both ways of running a plan, which have to agree on where they
    // stop and what they report.
    for (bool lifecycle : {false, true}) {
      SCOPED_TRACE(c.name + (lifecycle ? " (lifecycle plan)" : " (install)"));
      // Made anew for each run, since a cancelled context stays done and would spoil the next
      // case.
      auto [ctx, cancel] = net::Context().WithCancel();
      if (c.cancelFirst) cancel();
      std::vector<std::string> ran;
      Steps steps{std::make_shared<CancellingStep>("one", &ran, cancel),
                  std::make_shared<FakeStep>("two", &ran),
                  std::make_shared<FakeStep>("three", &ran)};
      CapturedSink sink;
      Status st;
      if (lifecycle) {
        st = ExecuteSteps(steps, ManageOptions{.Ctx = ctx}, sink.sink());
      } else {
        InstallOptions opts;
        opts.Ctx = ctx;
        Installer inst({pkg("p", steps)},
                       std::make_shared<CheckmarkLogger>(false, false, sink.sink()), &opts);
        st = inst.run();
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(ran, c.ran);
      // Cancelling the caller's context must not spread to the one shared by the whole process.
      EXPECT_FALSE(net::ProcessContext().Done());
    }
  }
}

TEST(LifecycleLock, SecondWaitsThenNamesTheLock) {
  velmora::testing::TempDir home;
  // The home directory comes from the lookup handed in, never from the process.
  base::EnvLookup env = velmora::testing::FixedEnv({{"VELMORA_HOME_DIR", home.path()}});
  std::string lockPath = home.path() + "/locks/alpha.lock";
  EXPECT_EQ(*installLockPath("alpha", env), lockPath);

  // These two flags order the threads: holding says the lock is really taken before the main
  // thread tries, and release keeps it taken until that attempt has given up.
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    (void)WithInstallLock("alpha", env, [&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Ok();
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  bool ran = false;
  auto st = WithInstallLock(
      "alpha", env,
      [&] {
        ran = true;
        return Ok();
      },
      std::chrono::milliseconds(600));
  auto waited = std::chrono::steady_clock::now() - start;
  // The holder is released and joined before the first ASSERT, because an ASSERT returns from the
  // test and destroying a thread that is still joinable ends the program.
  release = true;
  holder.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  // The limit is 600 ms; checking for 500 leaves room for timing differences while still showing
  // that the call waited and did not give up at once.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(st.error().message(), "another velmora operation is already in progress (lock " +
                                      lockPath + " held; waited 600ms)");
  // Free again after the holder is done (also after a failure), and the file stays.
  EXPECT_TRUE(WithInstallLock("alpha", env, [] { return Fail("op failed"); }).error().message() ==
              "op failed");
  // The call before this one failed inside the lock, so success here shows that a failing
  // operation gives the lock back too.
  EXPECT_TRUE(WithInstallLock("alpha", env, [] { return Ok(); }));
  EXPECT_TRUE(std::filesystem::exists(lockPath));
  // Only the owner may enter the directory. The mask drops special bits such as setgid, which
  // could be inherited from the parent directory and would break the comparison.
  EXPECT_EQ(
      std::filesystem::status(home.path() + "/locks").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
}

TEST(LifecycleLock, InvalidNameBeforeAnyDirectory) {
  velmora::testing::TempDir home;
  base::EnvLookup env = velmora::testing::FixedEnv({{"VELMORA_HOME_DIR", home.path()}});
  // The capital A makes the name invalid, and the message quotes just that character. The check
  // comes before anything is created, so a bad name leaves no locks directory behind.
  auto st = WithInstallLock("Alpha", env, [] { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "profile name must start with a lowercase letter or digit, got \"A\"");
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/locks"));
}

}  // namespace
}  // namespace velmora::install
