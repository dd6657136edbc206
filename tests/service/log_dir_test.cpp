// Where a service's log directory may be, and how it is created, protected and restored.
#include <gtest/gtest.h>

#include "service/log_dir.hpp"
#include "service/windows_path.hpp"
#include "service/fake_system.hpp"

namespace skerrow {
namespace {

using testing::FakeServiceSystem;
using Strings = std::vector<std::string>;

constexpr const char* kDefaultDir = "C:\\ProgramData\\brannick\\logs";
// S-1-5-80 followed by five numbers is the form of a single service's own account SID.
constexpr const char* kOtherService = "S-1-5-80-1-2-3-4-5";

// Only the directory, spelled as the caller gave it, and the reason vary. The rest is fixed text
// naming C:\ProgramData, so this helper fits tests that leave the ProgramData variable at its
// default.
std::string location_message(const std::string& dir, const std::string& reason) {
  return "log directory " + dir + " " + reason +
         "; the service account gets modify access to it, so it must be a directory under C:\\ProgramData "
         "(default C:\\ProgramData\\brannick\\logs) that does not contain the executable";
}

// The accepted rows show that case, forward slashes and the verbatim prefix do not matter, and
// that a sibling or child of the executable's directory is allowed. ProgramData itself is refused,
// with or without a trailing backslash. When it also contains the executable, the reason is still
// "is not inside", so that check comes first. Dot components after the verbatim prefix are
// refused, not collapsed.
TEST(LogDir, LocationRules) {
  FakeServiceSystem sys;
  sys.add_dir("C:\\ProgramData\\tools");
  struct Case {
    std::string dir;
    std::string executable;
    std::optional<std::string> reason;
  } cases[] = {
      {kDefaultDir, "C:\\Program Files\\skerrow\\skerrow.exe", std::nullopt},
      {"c:/programdata/other", "C:\\Program Files\\skerrow\\skerrow.exe", std::nullopt},
      {"\\\\?\\C:\\ProgramData\\x", "C:\\Program Files\\skerrow\\skerrow.exe", std::nullopt},
      {"D:\\logs", "C:\\Program Files\\skerrow\\skerrow.exe", "is not inside C:\\ProgramData"},
      {"C:\\ProgramData", "C:\\Program Files\\skerrow\\skerrow.exe", "is not inside C:\\ProgramData"},
      {"C:\\ProgramData\\", "C:\\Program Files\\skerrow\\skerrow.exe", "is not inside C:\\ProgramData"},
      {"\\\\server\\share\\ProgramData\\x", "C:\\Program Files\\skerrow\\skerrow.exe", "is not inside C:\\ProgramData"},
      {"\\\\?\\C:\\ProgramData\\..\\Windows", "C:\\Program Files\\skerrow\\skerrow.exe", "has . or .. components"},
      {"C:\\ProgramData\\tools", "C:\\ProgramData\\tools\\skerrow.exe", "contains the executable"},
      {"C:\\ProgramData\\tools", "C:\\ProgramData\\tools\\bin\\skerrow.exe", "contains the executable"},
      {"C:\\ProgramData\\tools\\logs", "C:\\ProgramData\\tools\\skerrow.exe", std::nullopt},
      {"C:\\ProgramData", "C:\\ProgramData\\tools\\skerrow.exe", "is not inside C:\\ProgramData"},
      {"C:\\ProgramData\\Tools", "C:\\ProgramData\\tools\\skerrow.exe", "contains the executable"},
  };
  for (const auto& c : cases) {
    sys.executable = c.executable;
    // The rules are taken anew for each row because they depend on where the executable is.
    const LogDirRules rules = log_dir_rules(sys, sys.executable);
    const std::optional<std::string> got = check_location(rules, c.dir);
    if (c.reason) {
      EXPECT_EQ(got, location_message(c.dir, *c.reason)) << c.dir;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.dir;
    }
  }
  // The system directory inside ProgramData: only a strange machine has it, but the rule holds.
  sys.environment["SystemRoot"] = "C:\\ProgramData\\Windows";
  // The directory is inside ProgramData and no executable is given, so the %SystemRoot% rule is
  // the one left to refuse it. The lower-case spelling shows that this comparison ignores case as
  // well.
  EXPECT_EQ(check_location(log_dir_rules(sys, std::nullopt), "C:\\ProgramData\\windows\\logs"),
            location_message("C:\\ProgramData\\windows\\logs", "is under %SystemRoot%"));
}

TEST(LogDir, DefaultsFollowTheEnvironment) {
  FakeServiceSystem sys;
  EXPECT_EQ(default_log_path(sys, "svc1"), "C:\\ProgramData\\brannick\\logs\\svc1.log");
  EXPECT_EQ(icacls_path(sys), "C:\\Windows\\System32\\icacls.exe");
  // With neither variable set, the default path falls back to C:\ProgramData.
  sys.environment.clear();
  EXPECT_EQ(default_log_path(sys, "svc1"), "C:\\ProgramData\\brannick\\logs\\svc1.log");
  // The trailing backslash of ProgramData must not be doubled in the joined path.
  sys.environment = {{"ProgramData", "E:\\Data\\"}, {"SystemRoot", "E:\\Win"}};
  EXPECT_EQ(default_log_path(sys, "svc1"), "E:\\Data\\brannick\\logs\\svc1.log");
  EXPECT_EQ(icacls_path(sys), "E:\\Win\\System32\\icacls.exe");
}

// Each row changes a fresh fake and then checks the default directory. The chain runs from below
// ProgramData down to that directory, and the message names the level that is at fault, which may
// be brannick and not logs.
TEST(LogDir, ChainChecksRefuseLinksAndForeignOwners) {
  const std::string link_message_tail =
      " is a junction or symbolic link; the service account would get modify access to its target. Remove the link "
      "and run --install-service again";
  struct Case {
    const char* what;
    std::function<void(FakeServiceSystem&)> setup;
    std::optional<std::string> error;
  } cases[] = {
      {"nothing exists yet", [](FakeServiceSystem&) {}, std::nullopt},
      {"owned by SYSTEM", [](FakeServiceSystem& s) { s.add_dir("C:\\ProgramData\\brannick", testing::kSystemSid); },
       std::nullopt},
      {"owned by the installing user",
       [](FakeServiceSystem& s) { s.add_dir("C:\\ProgramData\\brannick", testing::kInstallerSid); }, std::nullopt},
      {"owned by a member of Administrators",
       [](FakeServiceSystem& s) {
         // With SYSTEM as the current user, the installer's SID no longer passes as the installing
         // user. It is accepted only through the look-up from SID to HOST\admin to its
         // administrators group.
         s.current_user = testing::kSystemSid;
         s.add_dir("C:\\ProgramData\\brannick", testing::kInstallerSid);
       },
       std::nullopt},
      {"logs is a junction",
       [](FakeServiceSystem& s) {
         // The parent is an ordinary directory with an accepted owner, so the link on the last
         // level is the one thing left to refuse.
         s.add_dir("C:\\ProgramData\\brannick");
         s.add_link("C:\\ProgramData\\brannick\\logs", "C:\\Windows");
       },
       std::string(kDefaultDir) + link_message_tail},
      {"brannick is a symbolic link",
       [](FakeServiceSystem& s) {
         s.add_dir("C:\\Users\\admin\\elsewhere");
         // The default directory does not exist behind this link. The check must stop at the link
         // on the upper level and name that one.
         s.add_link("C:\\ProgramData\\brannick", "C:\\Users\\admin\\elsewhere");
       },
       "C:\\ProgramData\\brannick" + link_message_tail},
      {"brannick owned by an ordinary user",
       [](FakeServiceSystem& s) { s.add_dir("C:\\ProgramData\\brannick", testing::kUserSid); },
       "log directory C:\\ProgramData\\brannick is owned by an account that is not an administrator or SYSTEM, so "
       "that account would keep control of the logs. Delete the directory (and its parent, if you did not create "
       "that either) and run --install-service again"},
      {"the group look-up fails",
       [](FakeServiceSystem& s) {
         // The same setup as the accepted member of Administrators, except that the groups cannot
         // be read. An unknown membership counts as not an administrator, and the RPC error does
         // not show in the message.
         s.current_user = testing::kSystemSid;
         s.add_dir("C:\\ProgramData\\brannick", testing::kInstallerSid);
         s.fail("local_groups", "The RPC server is unavailable. (os error 1722)");
       },
       "log directory C:\\ProgramData\\brannick is owned by an account that is not an administrator or SYSTEM, so "
       "that account would keep control of the logs. Delete the directory (and its parent, if you did not create "
       "that either) and run --install-service again"},
      {"the owner cannot be read",
       [](FakeServiceSystem& s) {
         s.add_dir("C:\\ProgramData\\brannick");
         // Unlike a failed group look-up, an unreadable owner gets its own message with the system
         // error.
         s.fail("owner_sid");
       },
       "cannot read the owner of C:\\ProgramData\\brannick: Access is denied. (os error 5)"},
      {"the attributes cannot be read",
       [](FakeServiceSystem& s) { s.fail("attributes"); },
       "cannot inspect C:\\ProgramData\\brannick: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    FakeServiceSystem sys;
    c.setup(sys);
    // The rules are taken after the setup, so they see the scripted tree and failures too.
    const Status got = check_chain(sys, log_dir_rules(sys, sys.executable), kDefaultDir);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      // error() is read only when there is one; on success the message must be built without it.
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
    }
  }
}

TEST(LogDir, PrecheckFindsWhereTheDeepestExistingDirectoryReallyIs) {
  FakeServiceSystem sys;
  const LogDirRules rules = log_dir_rules(sys, sys.executable);
  EXPECT_TRUE(precheck(sys, rules, kDefaultDir));  // only ProgramData exists: a fresh install

  // ProgramData itself moved by a link after the rules were taken.
  FakeServiceSystem moved;
  // These rules still describe ProgramData as it was on C:. The precheck then finds C:\ProgramData
  // as the deepest existing directory, resolves it to D:\Data and sees that it has left the
  // recorded place.
  const LogDirRules before = log_dir_rules(moved, moved.executable);
  // The tree is keyed by lower-case paths, hence the spelling. Erasing the node first lets
  // add_link build a new one instead of reusing the old one.
  moved.tree.erase("c:\\programdata");
  // The drive root needs a node of its own, because the fake resolves a path level by level and
  // gives up at the first one missing.
  moved.add_dir("D:\\");
  moved.add_dir("D:\\Data");
  moved.add_link("C:\\ProgramData", "D:\\Data");
  const Status outside = precheck(moved, before, kDefaultDir);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "C:\\ProgramData resolves to D:\\Data, outside %ProgramData%");

  // A path that cannot be resolved passes here; the preparation resolves it again.
  FakeServiceSystem unresolved;
  // The failure is set before the rules are taken, so resolving fails there as well as in the
  // precheck.
  unresolved.fail("final_path");
  EXPECT_TRUE(precheck(unresolved, log_dir_rules(unresolved, unresolved.executable), kDefaultDir));
}

TEST(LogDir, FreshPreparationCreatesEachLevelWithAProtectedAccessList) {
  FakeServiceSystem sys;
  const Result<PreparedLogDir> prepared = prepare_log_directory(sys, log_dir_rules(sys, sys.executable), kDefaultDir);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->canonical, kDefaultDir);
  // The order is parent first. An undo has to go through it backwards, as a directory with
  // something in it cannot be removed.
  EXPECT_EQ(prepared->created, (Strings{"C:\\ProgramData\\brannick", kDefaultDir}));
  // Nothing was reused, so there are no earlier permissions to give back.
  EXPECT_FALSE(prepared->saved);
  const std::string acl = "S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;";
  // Comparing the whole log fixes the order: brannick is protected before logs is created in it,
  // so logs is never made inside a directory that still has the inherited access. The checks
  // before that only read and so leave no entries.
  EXPECT_EQ(sys.calls, (Strings{
                           "create_directory C:\\ProgramData\\brannick",
                           "build_acl " + acl,
                           "write_dacl C:\\ProgramData\\brannick protected " + acl,
                           "create_directory " + std::string(kDefaultDir),
                           "build_acl " + acl,
                           "write_dacl " + std::string(kDefaultDir) + " protected " + acl,
                       }));
  for (const char* dir : {"C:\\ProgramData\\brannick", kDefaultDir}) {
    EXPECT_TRUE(sys.node(dir).dacl_protected) << dir;
    // A created directory starts with one inherited Users entry. Two entries mean that it was
    // replaced by SYSTEM and Administrators and, with the list protected, that nothing was
    // inherited again.
    EXPECT_EQ(sys.node(dir).entries.size(), 2u) << dir;
  }
}

TEST(LogDir, ReusedDefaultKeepsOnlyIndividualServiceAccounts) {
  FakeServiceSystem sys;
  sys.add_dir("C:\\ProgramData\\brannick");
  auto& logs = sys.add_dir(kDefaultDir);
  // Of the five entries, the first alone is an explicit allow for a single service's account. Each
  // of the others breaks one part of that condition.
  logs.entries = {
      {kOtherService, true, false},           // an earlier install's account: kept
      {"S-1-5-80-0", true, false},            // NT SERVICE\ALL SERVICES: dropped
      {"S-1-5-80-9-9-9-9-9", true, true},     // inherited: dropped
      {"S-1-5-80-8-8-8-8-8", false, false},   // a deny entry: dropped
      {testing::kUsersSid, true, false},      // ordinary users: dropped
  };
  const Result<PreparedLogDir> prepared = prepare_log_directory(sys, log_dir_rules(sys, sys.executable), kDefaultDir);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->saved);
  EXPECT_EQ(prepared->saved->dir, kDefaultDir);
  // A reused directory must not be listed as created, or undoing a failed install would try to
  // remove it.
  EXPECT_TRUE(prepared->created.empty());
  // One list is built, for logs: the existing brannick is left as it is. The kept account follows
  // SYSTEM and Administrators and gets a smaller mask than they do.
  EXPECT_EQ(sys.calls_of("build_acl"),
            Strings{"build_acl S-1-5-18:1f01ff;S-1-5-32-544:1f01ff;S-1-5-80-1-2-3-4-5:1301bf;"});

  // Restoring gives back exactly what was there.
  ASSERT_TRUE(restore_permissions(sys, *prepared->saved));
  // The preparation had left three entries: SYSTEM, Administrators and the kept account. Five
  // entries and an unprotected list show that the saved state, including the inherited and the
  // deny entry, was written back.
  EXPECT_EQ(sys.node(kDefaultDir).entries.size(), 5u);
  EXPECT_FALSE(sys.node(kDefaultDir).dacl_protected);
}

// The call numbers pick the level: call 1 of an operation concerns brannick and call 2 logs when
// both are created. For a reused default, call 1 of write_dacl is the protection itself, and
// failing just that one lets the write that restores the old list succeed.
TEST(LogDir, PreparationUndoesItsChangesAfterAFailureAtEachStep) {
  struct Case {
    const char* what;
    // Decides what undoing means: true puts the default directory in place beforehand, so it must
    // survive; false starts without brannick, so what was created must be gone.
    bool reuse_default;
    std::function<void(FakeServiceSystem&)> setup;
    std::string error;
    // Read only for a reused default: whether its old entries must be back. It is also false where
    // the failure comes before anything was saved or where restoring fails as well.
    bool restored;
  } cases[] = {
      {"creating brannick", false, [](FakeServiceSystem& s) { s.fail("create_directory"); },
       "cannot create C:\\ProgramData\\brannick: Access is denied. (os error 5)", false},
      {"creating logs", false, [](FakeServiceSystem& s) { s.fail("create_directory", "Disk full. (os error 112)", 2); },
       "cannot create C:\\ProgramData\\brannick\\logs: Disk full. (os error 112)", false},
      {"protecting brannick", false, [](FakeServiceSystem& s) { s.fail("write_dacl", "Access is denied. (os error 5)", 1); },
       "cannot set permissions on C:\\ProgramData\\brannick: Access is denied. (os error 5)", false},
      {"building the list", false, [](FakeServiceSystem& s) { s.fail("build_acl", "The parameter is incorrect. (os error 87)", 2); },
       "cannot build permissions for C:\\ProgramData\\brannick\\logs: The parameter is incorrect. (os error 87)", false},
      {"well-known SIDs", false, [](FakeServiceSystem& s) { s.fail("well_known_sid"); },
       "cannot build an ACL for C:\\ProgramData\\brannick", false},
      {"reading the list", false, [](FakeServiceSystem& s) { s.fail("read_permissions"); },
       "cannot read the permissions of C:\\ProgramData\\brannick: Access is denied. (os error 5)", false},
      {"resolving", false, [](FakeServiceSystem& s) { s.fail_on_path("final_path", kDefaultDir); },
       "cannot resolve C:\\ProgramData\\brannick\\logs: Access is denied. (os error 5)", false},
      {"saving the reused default", true, [](FakeServiceSystem& s) { s.fail("read_permissions"); },
       "cannot save the permissions of C:\\ProgramData\\brannick\\logs: Access is denied. (os error 5)", false},
      {"protecting the reused default", true, [](FakeServiceSystem& s) { s.fail("write_dacl", "Access is denied. (os error 5)", 1); },
       "cannot set permissions on C:\\ProgramData\\brannick\\logs: Access is denied. (os error 5)", true},
      {"resolving the reused default", true, [](FakeServiceSystem& s) { s.fail_on_path("final_path", kDefaultDir); },
       "cannot resolve C:\\ProgramData\\brannick\\logs: Access is denied. (os error 5)", true},
      {"restoring fails too", true,
       [](FakeServiceSystem& s) {
         s.fail_on_path("final_path", kDefaultDir);
         // dacl_of is needed for restoring, not for preparing, so this breaks the undo alone. The
         // first error must stay in front, with the second appended after a semicolon.
         s.fail("dacl_of", "The security descriptor structure is invalid. (os error 1338)");
       },
       "cannot resolve C:\\ProgramData\\brannick\\logs: Access is denied. (os error 5); cannot restore the "
       "permissions of C:\\ProgramData\\brannick\\logs (read): The security descriptor structure is invalid. (os "
       "error 1338)",
       false},
  };
  for (const auto& c : cases) {
    FakeServiceSystem sys;
    if (c.reuse_default) {
      sys.add_dir("C:\\ProgramData\\brannick");
      // One explicit entry for ordinary users. A preparation would replace it with two, so a count
      // of one later shows that the old list is in force.
      sys.add_dir(kDefaultDir).entries = {{testing::kUsersSid, true, false}};
    }
    const LogDirRules rules = log_dir_rules(sys, sys.executable);  // resolves ProgramData: final_path call 1
    // Failures are switched on after the rules are taken, so that they strike the preparation and
    // not the set-up before it.
    c.setup(sys);
    const Result<PreparedLogDir> prepared = prepare_log_directory(sys, rules, kDefaultDir);
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error(), c.error) << c.what;
    if (c.reuse_default) {
      EXPECT_TRUE(sys.exists(kDefaultDir)) << c.what;
      if (c.restored) {
        EXPECT_EQ(sys.node(kDefaultDir).entries.size(), 1u) << c.what;
        EXPECT_FALSE(sys.node(kDefaultDir).dacl_protected) << c.what;
      }
    } else {
      // Checking brannick covers logs too, since the fake refuses to remove a directory that still
      // has children.
      EXPECT_FALSE(sys.exists("C:\\ProgramData\\brannick")) << c.what << ": a created directory stayed";
    }
  }
}

TEST(LogDir, PreparationLooksAgainWhenItActs) {
  // The default directory became a junction after the rules were taken.
  FakeServiceSystem sys;
  sys.add_dir("C:\\ProgramData\\brannick");
  sys.add_dir("C:\\ProgramData\\elsewhere");
  sys.add_dir(kDefaultDir);
  const LogDirRules rules = log_dir_rules(sys, sys.executable);
  // Set directly on the node, after the rules were taken, so only a check made during the
  // preparation can notice it.
  sys.node(kDefaultDir).link = "C:\\ProgramData\\elsewhere";
  const Result<PreparedLogDir> linked = prepare_log_directory(sys, rules, kDefaultDir);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::string(kDefaultDir) +
                                " is a junction or symbolic link; the service account would get modify access to its "
                                "target. Remove the link and run --install-service again");

  // Another directory's canonical form lands next to the executable.
  FakeServiceSystem next_to_exe;
  next_to_exe.executable = "C:\\ProgramData\\tools\\skerrow.exe";
  next_to_exe.add_dir("C:\\ProgramData\\tools");
  next_to_exe.add_dir("C:\\ProgramData\\new");
  const LogDirRules r2 = log_dir_rules(next_to_exe, next_to_exe.executable);
  // Following this link, new\logs would become tools\logs, beside the executable, although the
  // path as written looks harmless to the rules.
  next_to_exe.node("C:\\ProgramData\\new").link = "C:\\ProgramData\\tools";
  // The link sits on the directory the chain checks look at, so they refuse it first.
  EXPECT_FALSE(prepare_log_directory(next_to_exe, r2, "C:\\ProgramData\\new\\logs"));
}

TEST(LogDir, DirectoryCreatedByOthersMeanwhile) {
  // Someone creates the directory between the checks and the creation.
  FakeServiceSystem sys;
  // Only logs gets a node; mine has none. Creating mine therefore succeeds as new, and creating
  // logs then reports that it already exists, which is why the message names logs.
  sys.add_dir("C:\\ProgramData\\mine\\logs");
  // Both paths look absent to the checks, as they would just before someone else made them.
  sys.hidden = {"C:\\ProgramData\\mine", "C:\\ProgramData\\mine\\logs"};
  const Result<PreparedLogDir> other = prepare_log_directory(sys, log_dir_rules(sys, sys.executable), "C:\\ProgramData\\mine\\logs");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "log directory C:\\ProgramData\\mine\\logs already exists; a directory other than the default "
            "C:\\ProgramData\\brannick\\logs must be one that the install creates");

  // The default may be reused, but it still gets the owner check it would have had.
  FakeServiceSystem def;
  def.add_dir("C:\\ProgramData\\brannick", testing::kUserSid);
  // The first checks see no brannick and so cannot object to its owner. The creation attempt
  // uncovers it and reports that it exists, and the owner check after that has to find the
  // ordinary user.
  def.hidden = {"C:\\ProgramData\\brannick"};
  const Result<PreparedLogDir> owned = prepare_log_directory(def, log_dir_rules(def, def.executable), kDefaultDir);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(owned.error().starts_with("log directory C:\\ProgramData\\brannick is owned by an account")) << owned.error();
  // The refusal must come before the next level is created, so no logs directory may appear under
  // the foreign one.
  EXPECT_FALSE(def.exists(kDefaultDir));
}

}  // namespace
}  // namespace skerrow
