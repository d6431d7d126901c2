/*
 * Checks the environment helpers of utils/env.h against the process environment, read back with
 * getenv. Each step first sets or unsets one test variable directly, so every case starts from a
 * known state whatever ran before it.
 */
#include "utils/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using quarnix::utils::restore_environment_variable;
using quarnix::utils::set_environment_variable;
using quarnix::utils::unset_environment_variable;

constexpr const char* kVar = "QUARNIX_ENV_TEST_VARIABLE";

// Maps a value to "=value" and an absent variable to "<unset>", so an empty value and a missing
// variable read differently; e.g. "v1" reads "=v1".
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string("=") + v : std::string("<unset>");
}

TEST(Env, BadNamesAreRefusedAndChangeNothing) {
  ::setenv(kVar, "keep", 1);
  // The cast gives the list the type const char*, so both a null name and an empty name go through
  // every helper.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_FALSE(set_environment_variable(name, "x"));
    EXPECT_FALSE(unset_environment_variable(name));
    EXPECT_FALSE(restore_environment_variable(name, "x"));
    EXPECT_FALSE(restore_environment_variable(name, nullptr));
  }
  // After eight refused calls the variable set before the loop must still read "=keep".
  EXPECT_EQ(Get(kVar), "=keep");
}

TEST(Env, SetUnsetAndRestore) {
  struct Case {
    const char* name;
    const char* before;  // null: unset
    int op;              // 0 set, 1 unset, 2 restore
    const char* arg;
    bool ok;
    const char* after;  // "<unset>" or "=value"
  };
  // Each row sets a starting state, makes one call and checks both its result and what getenv then
  // sees; e.g. "set empty removes" starts at "old", sets "" and expects true and "<unset>".
  const Case cases[] = {
      {"set new", nullptr, 0, "v1", true, "=v1"},
      {"set overwrites", "old", 0, "v2", true, "=v2"},
      {"set null value refused", "old", 0, nullptr, false, "=old"},
      {"set empty removes", "old", 0, "", true, "<unset>"},
      {"unset present", "old", 1, nullptr, true, "<unset>"},
      {"unset absent", nullptr, 1, nullptr, true, "<unset>"},
      {"restore value", "new", 2, "saved", true, "=saved"},
      {"restore null removes", "new", 2, nullptr, true, "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) ::setenv(kVar, c.before, 1); else ::unsetenv(kVar);
    bool ok = false;
    switch (c.op) {
      case 0: ok = set_environment_variable(kVar, c.arg); break;
      case 1: ok = unset_environment_variable(kVar); break;
      default: ok = restore_environment_variable(kVar, c.arg); break;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(Get(kVar), c.after);
  }
}

TEST(Env, RestoreUndoesSet) {
  ::setenv(kVar, "original", 1);
  // The value is copied into a string before the set, since a pointer from getenv need not stay
  // valid once the environment changes.
  std::string saved = std::getenv(kVar);
  ASSERT_TRUE(set_environment_variable(kVar, "temporary"));
  ASSERT_TRUE(restore_environment_variable(kVar, saved.c_str()));
  EXPECT_EQ(Get(kVar), "=original");
}

}  // namespace
