/*
 * Runs both key readers against real files in a fresh temporary directory and compares either the
 * text they return or their whole error message. The files are made by the fixture's helper while
 * the table is being built; the loop then reads each path through the row's function pointer.
 */
#include "store/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-key-file-XXXXXX";
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array; the result is
    // copied into the string before that array goes.
    directory_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = directory_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the mode changes. The chmod is needed because the mode at creation depends on the
    // umask.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string directory_;
};

// Both readers share the limit and the messages; only the private one looks
// at who else may read the file.
TEST_F(KeyFileTest, ReadsWholeFilesUpToTheLimit) {
  const std::string full(keyFileLimit, 'k');
  // 4097 bytes, the smallest content refused: readKeyText has room for one byte past the limit,
  // which is how it tells 4096 from more.
  const std::string over(keyFileLimit + 1, 'k');
  const std::string missing = directory_ + "/missing";
  const struct {
    const char* what;
    decltype(&readPrivateKeyFile) read;
    std::string path;
    std::string text;   // what comes back, when it does
    std::string error;  // else the whole message
  } table[] = {
      {"private, at the limit", readPrivateKeyFile, file("a", full, 0600), full, ""},
      {"private, one byte over", readPrivateKeyFile, file("b", over, 0600), "",
       directory_ + "/b: za duży"},
      {"private, the group may read it", readPrivateKeyFile, file("c", "key\n", 0640), "",
       directory_ +
           "/c: klucz prywatny mogą czytać inni (grupa lub pozostali); użyj go dopiero po "
           "chmod 600 " +
           directory_ + "/c"},
      {"private, empty", readPrivateKeyFile, file("d", "", 0600), "", ""},
      {"private, missing", readPrivateKeyFile, missing, "",
       "nie można odczytać " + missing + ": No such file or directory"},
      {"private, a directory", readPrivateKeyFile, directory_, "",
       "nie można odczytać " + directory_ + ": Is a directory"},
      {"public, anyone may read it", readPublicKeyFile, file("e", "key\n", 0644), "key\n", ""},
      {"public, one byte over", readPublicKeyFile, file("f", over, 0644), "",
       directory_ + "/f: za duży"},
      {"public, missing", readPublicKeyFile, missing, "",
       "nie można odczytać " + missing + ": No such file or directory"},
      {"public, a directory", readPublicKeyFile, directory_, "",
       "nie można odczytać " + directory_ + ": Is a directory"},
  };
  for (const auto& row : table) {
    const auto read = row.read(row.path, "za duży");
    // An empty `error` marks a row that must succeed, so the empty private file has to come back
    // as empty text, not as a failure.
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.what << ": " << read.error();
      EXPECT_EQ(read->text, row.text) << row.what;
    } else {
      ASSERT_FALSE(read) << row.what;
      EXPECT_EQ(read.error(), row.error) << row.what;
    }
  }
}

}  // namespace
