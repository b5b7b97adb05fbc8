// The Jupyter plugin's site tool, with a stand-in notebook that records how
// it was started.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The real script from the source tree is run, not a copy, so its options and the expectations
// below must change together.
const fs::path kTool =
    fs::path(VANTREL_TEST_FIXTURES) / ".." / ".." / "site-tools" / "datools" / "utils" / "vantrel-jupyter.sh";

class JupyterToolTest : public ::testing::Test {
 protected:
  JupyterToolTest() {
    testing::write_text(bin() / "jupyter-notebook",
                        "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$HOME/argv\"\n"
                        "printf '%s' \"$JUPYTER_TOKEN\" > \"$HOME/token\"\n");
    fs::permissions(bin() / "jupyter-notebook", fs::perms(0755));
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return dir_.path() / "home"; }

  // Sources the tool as Vantrel's launch file does (at most 20 s); the exit status.
  int source_tool(const std::string& arguments, const std::string& launch_password = "") {
    fs::create_directories(home());
    // The arguments are deliberately not quoted here: the inner bash splits them, so quotes
    // written by a test, as in '/scratch/my notebooks', take effect there.
    std::string script = ". " + platform::shell_quote(kTool.string()) + " " + arguments;
    // env -i empties the environment, so no password or token of the developer's own session
    // reaches the tool. The script is quoted once more because std::system passes the line through
    // sh first.
    std::string command = "timeout 20 env -i PATH=" + platform::shell_quote(bin().string() + ":/usr/bin:/bin") +
                          " HOME=" + platform::shell_quote(home().string()) +
                          (launch_password.empty() ? "" : " VANTREL_APP_PASSWORD=" + platform::shell_quote(launch_password)) +
                          " /bin/bash -c " +
                          platform::shell_quote(script) + " 2>" + platform::shell_quote((dir_.path() / "err").string());
    int status = std::system(command.c_str());
    // When the 20 s run out, timeout exits with 124, so a hanging tool can't look like success. A
    // shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string argv() { return testing::read_text(home() / "argv"); }

  testing::TempDir dir_;
};

TEST_F(JupyterToolTest, PasswordBecomesTheTokenThroughTheEnvironmentOnly) {
  ASSERT_EQ(source_tool("--port 43210 --notebook-dir '/scratch/my notebooks' 43210 Ab3dE5gh"), 0);
  EXPECT_EQ(testing::read_text(home() / "token"), "Ab3dE5gh");
  // Arguments show up in process listings, so the password may travel only in JUPYTER_TOKEN.
  EXPECT_EQ(argv().find("Ab3dE5gh"), std::string::npos);
  EXPECT_NE(argv().find("--ip=127.0.0.1\n--port=43210\n"), std::string::npos) << argv();
  EXPECT_NE(argv().find("--notebook-dir=/scratch/my notebooks\n"), std::string::npos) << argv();
}

// The launch file reads the password from the tunnel's input and exports
// it for the sourced tool, which passes it on to the notebook alone.
TEST_F(JupyterToolTest, PasswordFromTheLaunchFileReachesOnlyTheNotebook) {
  testing::write_text(bin() / "jupyter-notebook",
                      "#!/bin/bash\nprintf '%s' \"$JUPYTER_TOKEN|${VANTREL_APP_PASSWORD-unset}\" > \"$HOME/token\"\n"
                      "printf '%s\\n' \"$@\" > \"$HOME/argv\"\n");
  fs::permissions(bin() / "jupyter-notebook", fs::perms(0755));
  ASSERT_EQ(source_tool("--port 43210", "Zx9yW8vu"), 0);
  EXPECT_EQ(testing::read_text(home() / "token"), "Zx9yW8vu|unset");
  EXPECT_EQ(argv().find("Zx9yW8vu"), std::string::npos);
}

TEST_F(JupyterToolTest, SocketFormServesOnAnOwnerOnlySocket) {
  const std::string sock = (home() / ".Vantrel/.sockets/0f1e2d3c").string();
  ASSERT_EQ(source_tool("--sock " + sock + " " + sock + " Ab3dE5gh"), 0);
  EXPECT_NE(argv().find("--sock=" + sock + "\n--sock-mode=0600\n"), std::string::npos) << argv();
  EXPECT_EQ(argv().find("--port"), std::string::npos);
  // Only home() exists beforehand, so the tool itself creates this folder. The mask drops special
  // bits and leaves the 0777 part, which must be 0700.
  EXPECT_EQ(fs::status(home() / ".Vantrel/.sockets").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(JupyterToolTest, RefusesToStartWithoutAPasswordOrAPlaceToServe) {
  // In order: no password, neither port nor socket, both at once, a port that isn't a number, and
  // an unknown option.
  const char* refused[] = {"--port 43210", "--notebook-dir /x", "--port 1 --sock /s 1 pw", "--port 12a 12a pw",
                           "--bogus 1 pw"};
  for (const char* arguments : refused) {
    EXPECT_NE(source_tool(arguments), 0) << arguments;
    EXPECT_FALSE(fs::exists(home() / "argv")) << arguments;
  }
  // Each run overwrites err, so this reads the message of the last case, "--bogus 1 pw".
  EXPECT_NE(testing::read_text(dir_.path() / "err").find("vantrel-jupyter.sh:"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
