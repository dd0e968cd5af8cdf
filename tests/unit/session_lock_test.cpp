// The session's lock: its name from the session's name, and the lock itself in a folder of the
// test's own, which the backend checks as it checks the user's.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/reg_file.h"
#include "base/sha256.h"
#include "platform/registry.h"
#include "platform/session_lock.h"
#include "session/single_instance.h"
#include "settings/session_lock_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string Sha256Hex(const std::string& bytes) {
  return sha256::ToHex(sha256::Of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Sha256, KnownDigests) {
  struct Row {
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the block, and the padding takes a second one.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 112 bytes, two whole blocks less the room for the length.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message.size());
    EXPECT_EQ(Sha256Hex(row.message), row.digest);
  }
}

TEST(SessionLockName, OneNameForNamesThatDifferOnlyInCase) {
  const std::vector<std::vector<WString>> same = {
      {u"Nightly Orders", u"NIGHTLY ORDERS", u"nightly orders", u"nIgHtLy OrDeRs"},
      {u"Z\u00fcrich", u"Z\u00dcRICH", u"z\u00fcrich"},
      {u"\u00ff", u"\u0178"},
  };
  for (const auto& names : same) {
    for (const WString& name : names) {
      SCOPED_TRACE(text::ToUtf8(name));
      EXPECT_EQ(SessionLockName(name), SessionLockName(names.front()));
    }
  }
}

// Whether the build's settings take the two names for one session's key. On Windows the
// registry itself is asked, below a key of the test's own; natively the settings file's reader,
// on a file that holds the first name's key.
bool OneKeyInTheBuildsSettings(const WString& name, const WString& other) {
  const WString sessions = u"Software\\Corvantic\\QuellmarshLockTest\\Sessions\\";
#ifdef _WIN32
  const wchar_t* const product = L"Software\\Corvantic\\QuellmarshLockTest";
  RegDeleteTreeW(HKEY_CURRENT_USER, product);
  const WString path = sessions + name;
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(path.c_str()),
                            /* Reserved */ 0, /* lpClass */ nullptr, /* dwOptions */ 0,
                            KEY_SET_VALUE, /* lpSecurityAttributes */ nullptr, &key,
                            /* lpdwDisposition */ nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, L"SingleInstance", /* Reserved */ 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const registry::RegistryValue value =
      platform::ReadUserValue(sessions + other, u"SingleInstance", 4);
  RegDeleteTreeW(HKEY_CURRENT_USER, product);
#else
  const std::string file = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" +
                           text::ToUtf8(sessions + name) + "]\r\n\"SingleInstance\"=dword:1\r\n";
  const registry::RegistryValue value =
      regfile::ReadValue(file, sessions + other, u"SingleInstance", 4);
#endif
  return value.status == registry::RegistryStatus::Ok;
}

// Two runs are of one session where the build's settings take their names for one key: on
// Windows the registry compares names over all of Unicode without regard to case, natively the
// settings file's reader folds ASCII and Latin-1 letters only. So a name in Cyrillic or Greek
// written in another case is the same session on Windows, and another session natively.
TEST(SessionLockName, NamesAcrossScriptsFoldAsTheBuildsSettingsDo) {
  const struct {
    const char* what;
    WString name;
    WString other;
    bool sameOnWindows;
    bool sameNatively;
  } rows[] = {
      {"ASCII", u"T5 Orders", u"t5 ORDERS", true, true},
      {"ASCII, another name", u"T5 Orders", u"T5 Order", false, false},
      {"Latin-1", u"Z\u00fcrich \u00e9t\u00e9", u"Z\u00dcRICH \u00c9T\u00c9", true, true},
      {"Latin-1, y with diaeresis and its capital beyond Latin-1", u"\u00ff", u"\u0178", true,
       true},
      {"Latin-1, sharp s has no capital of its own", u"Stra\u00dfe", u"STRASSE", false, false},
      {"Cyrillic", u"T5 \u0417\u0430\u043a\u0430\u0437\u044b",
       u"T5 \u0417\u0410\u041a\u0410\u0417\u042b", true, false},
      {"Cyrillic, mixed case", u"\u0437\u0430\u043a\u0430\u0437\u044b",
       u"\u0417\u0430\u041a\u0430\u0417\u044b", true, false},
      {"Cyrillic, io", u"\u0451\u043b\u043a\u0430", u"\u0401\u041b\u041a\u0410", true, false},
      {"Cyrillic, another name", u"\u0417\u0430\u043a\u0430\u0437\u044b",
       u"\u0417\u0430\u043a\u0430\u0437", false, false},
      // A Cyrillic O that looks like a Latin one is another letter.
      {"Cyrillic and Latin look-alikes", u"\u041erders", u"Orders", false, false},
      {"Greek, with an accent", u"\u039b\u03bf\u03b3\u03b9\u03c3\u03c4\u03b9\u03ba\u03ae",
       u"\u039b\u039f\u0393\u0399\u03a3\u03a4\u0399\u039a\u0389", true, false},
      {"Greek, another word", u"\u03bb\u03cc\u03b3\u03b9\u03b1", u"\u039b\u038c\u0393\u0399\u0391",
       true, false},
      {"Latin beyond Latin-1", u"\u0141\u00f3d\u017a", u"\u0142\u00d3D\u0179", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
#ifdef _WIN32
    const bool same = row.sameOnWindows;
#else
    const bool same = row.sameNatively;
#endif
    EXPECT_EQ(SessionLockName(row.name) == SessionLockName(row.other), same);
    EXPECT_EQ(SessionLockName(row.other) == SessionLockName(row.name), same);
    // And so the lock holds where the settings hold: one key, one session.
    EXPECT_EQ(OneKeyInTheBuildsSettings(row.name, row.other), same);
  }
}

TEST(SessionLockName, DifferentNamesDifferentLocksOfSafeCharacters) {
  const WString longest(255, u'n');
  const std::vector<WString> names = {
      u"Nightly",
      u"Nightly ",
      u"Nightly2",
      u"Night\\ly",
      u"Night/ly",
      u"a:b*c?d\"e<f>g|h",
      u"",
      u"\u00e9",
      u"e",
      longest,
      longest.substr(0, 254) + u"m",
      longest + u"n",
      WString(1, u'\0') + u"x",
      u"\U0001F600",
  };
  std::vector<WString> locks;
  for (const WString& name : names) {
    const WString lock = SessionLockName(name);
    SCOPED_TRACE(text::ToUtf8(lock));
    EXPECT_EQ(lock.size(), 8u + 64u);
    EXPECT_EQ(lock.compare(0, 8, u"Session-"), 0);
    EXPECT_EQ(text::ToUtf8(lock).find_first_not_of("Session-0123456789abcdef"), std::string::npos);
    for (const WString& other : locks) EXPECT_NE(lock, other);
    locks.push_back(lock);
  }
}

// A folder of the build tree for one case, which the lock's folder is made in.
class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_parent =
        std::filesystem::path(TAVRENWICK_UNIT_WORK_DIR) / (std::string("lock-") + info->name());
    std::error_code error;
    std::filesystem::remove_all(m_parent, error);
    std::filesystem::create_directories(m_parent, error);
    ASSERT_FALSE(error) << m_parent << ": " << error.message();
#ifndef _WIN32
    ASSERT_EQ(::chmod(m_parent.c_str(), 0755), 0);
#endif
  }

  // The parent as the program names it (Z:\... under Wine).
  WString Parent() const {
    std::string path = m_parent.string();
#ifdef _WIN32
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
#endif
    return text::FromUtf8(path);
  }
  std::filesystem::path Folder() const {
#ifdef _WIN32
    return m_parent / "Tavrenwick_Cons";
#else
    return m_parent / ".Tavrenwick_Cons";
#endif
  }

  std::filesystem::path m_parent;
};

std::string OwnProcessId() {
#ifdef _WIN32
  return std::to_string(::GetCurrentProcessId());
#else
  return std::to_string(::getpid());
#endif
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(SessionLockTest, HeldOnceUntilItsHolderGoes) {
  const WString name = SessionLockName(u"Nightly");
  auto first = std::make_unique<platform::SessionLock>(name, Parent());
  ASSERT_EQ(first->GetState(), platform::SessionLock::State::Held);
  // The holder's id is in the file, which the lock leaves readable.
  EXPECT_EQ(FileText(Folder() / (text::ToUtf8(name) + ".lock")), OwnProcessId());

  {
    const platform::SessionLock second(name, Parent());
    EXPECT_EQ(second.GetState(), platform::SessionLock::State::Busy);
    EXPECT_EQ(text::ToUtf8(second.Holder()), OwnProcessId());
    // Another session's lock is its own.
    const platform::SessionLock other(SessionLockName(u"Weekly"), Parent());
    EXPECT_EQ(other.GetState(), platform::SessionLock::State::Held);
  }

  first.reset();
  const platform::SessionLock third(name, Parent());
  EXPECT_EQ(third.GetState(), platform::SessionLock::State::Held);
}

// A file that an earlier holder of a longer process id left behind: the new holder's id
// replaces it whole, so that a refused run names the holder and not a mix of the two.
TEST_F(SessionLockTest, TheHoldersIdReplacesALongerOneLeftBehind) {
  const WString name = SessionLockName(u"Nightly");
  std::filesystem::create_directories(Folder());
#ifndef _WIN32
  ASSERT_EQ(::chmod(Folder().c_str(), 0700), 0);
#endif
  const std::filesystem::path file = Folder() / (text::ToUtf8(name) + ".lock");
  const std::string leftBehind = "99999999999";
  ASSERT_GT(leftBehind.size(), OwnProcessId().size());
  std::ofstream(file, std::ios::binary) << leftBehind;
  ASSERT_EQ(FileText(file), leftBehind);

  const platform::SessionLock first(name, Parent());
  ASSERT_EQ(first.GetState(), platform::SessionLock::State::Held);
  EXPECT_EQ(FileText(file), OwnProcessId());
  const platform::SessionLock second(name, Parent());
  EXPECT_EQ(second.GetState(), platform::SessionLock::State::Busy);
  EXPECT_EQ(text::ToUtf8(second.Holder()), OwnProcessId());
}

TEST_F(SessionLockTest, AFolderThatCannotBeMadeIsAFailure) {
#ifdef _WIN32
  const WString parent = Parent() + u"\\missing\\deeper";
#else
  const WString parent = Parent() + u"/missing/deeper";
#endif
  const platform::SessionLock lock(SessionLockName(u"Nightly"), parent);
  ASSERT_EQ(lock.GetState(), platform::SessionLock::State::Failed);
  EXPECT_NE(lock.Failure().code, 0u);
  const std::string line = text::ToUtf8(SessionLockFailedText(u"Nightly", lock));
  EXPECT_EQ(line.rfind("Cannot take the lock of session \"Nightly\": the folder ", 0), 0u) << line;
  EXPECT_NE(line.find("missing"), std::string::npos) << line;
  const std::string end = ". The run goes on without it.";
  ASSERT_GT(line.size(), end.size());
  EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
  // The system's reason sits inside the sentence, without its own line break or full stop.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find(".)"), std::string::npos) << line;
}

TEST(SingleInstanceText, TheRefusedRunsLine) {
  EXPECT_EQ(SessionBusyText(u"Nightly", u"4242"),
            u"Session \"Nightly\" is already running (process 4242): this run was not started.");
}

#ifndef _WIN32

// The folder must be the user's alone: a folder of another user, one that others may enter, or
// a link in its place would let somebody else hold the lock, or make it first, and so refuse
// the user's runs.
TEST_F(SessionLockTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(Folder().c_str(), 4242, 4242), 0);
  const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
  ASSERT_EQ(lock.GetState(), platform::SessionLock::State::Failed);
  EXPECT_EQ(lock.FailedStep(), platform::SessionLock::Step::NotPrivate);
  EXPECT_EQ(SessionLockFailedText(u"Nightly", lock),
            u"Cannot take the lock of session \"Nightly\": the folder " +
                text::FromUtf8(Folder().string()) +
                u" is not the user's own and private. The run goes on without it.");
  // Nothing was made in it.
  EXPECT_TRUE(std::filesystem::is_empty(Folder()));
}

TEST_F(SessionLockTest, AFolderOthersMayEnterIsRefused) {
  ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
  ASSERT_EQ(lock.GetState(), platform::SessionLock::State::Failed);
  EXPECT_EQ(lock.FailedStep(), platform::SessionLock::Step::NotPrivate);
}

// A folder that a run made under a umask that took its execute bit (0177 leaves 0600) is mended:
// it is the user's own, and gives others nothing. One that gives others anything is left as it
// is, and refused.
TEST_F(SessionLockTest, AFolderLeftWithoutItsExecuteBitIsMended) {
  struct Row {
    mode_t before;
    mode_t after;
    platform::SessionLock::State state;
  };
  const Row rows[] = {
      {0600, 0700, platform::SessionLock::State::Held},
      {0400, 0700, platform::SessionLock::State::Held},
      {0700, 0700, platform::SessionLock::State::Held},
      {0640, 0640, platform::SessionLock::State::Failed},
      {0604, 0604, platform::SessionLock::State::Failed},
      {0711, 0711, platform::SessionLock::State::Failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.before));
    std::error_code error;
    std::filesystem::remove_all(Folder(), error);
    ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Folder().c_str(), row.before), 0);
    const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
    EXPECT_EQ(lock.GetState(), row.state);
    struct stat info {};
    ASSERT_EQ(::lstat(Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.after);
  }
}

// The folder is made with the mode it is checked for whatever the umask takes off it.
TEST_F(SessionLockTest, TheFolderIsMadePrivateUnderAnyUmask) {
  for (const mode_t mask : {0177, 0377, 0077, 0}) {
    SCOPED_TRACE(std::to_string(mask));
    std::error_code error;
    std::filesystem::remove_all(Folder(), error);
    const mode_t old = ::umask(mask);
    const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
    ::umask(old);
    EXPECT_EQ(lock.GetState(), platform::SessionLock::State::Held);
    struct stat info {};
    ASSERT_EQ(::lstat(Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST_F(SessionLockTest, ALinkInThePlaceOfTheFolderIsRefused) {
  const std::filesystem::path elsewhere = m_parent / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(elsewhere, Folder());
  const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
  ASSERT_EQ(lock.GetState(), platform::SessionLock::State::Failed);
  EXPECT_EQ(lock.FailedStep(), platform::SessionLock::Step::Folder);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(SessionLockTest, AParentThatOthersMayRenameInIsRefused) {
  ASSERT_EQ(::chmod(m_parent.c_str(), 0777), 0);
  const platform::SessionLock lock(SessionLockName(u"Nightly"), Parent());
  ASSERT_EQ(lock.GetState(), platform::SessionLock::State::Failed);
  EXPECT_EQ(lock.FailedStep(), platform::SessionLock::Step::NotPrivate);
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

#endif

}  // namespace
