// The owner-only store of generated application passwords: its file's
// modes whatever the umask, whole-file replacement, and the entries going
// with their application or job; through a launcher, a password outlives
// the launcher that stored it and goes when its job leaves the jobs cache
// or its plugin is stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_modes.h"
#include "launcher/app_secrets.h"
#include "scheduler_rig.h"

namespace vantrel::launcher {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::ScopedUmask;

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_ino;
}

// Files of the store's folder other than the store itself (left-over
// temporary files of a write).
std::vector<std::string> others_beside(const fs::path& file) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path() != file) names.push_back(entry.path().filename().string());
  return names;
}

TEST(AppSecretStore, OwnerOnlyFileReplacedWholeOnEveryChange) {
  testing::TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path file = dir.path() / ".Vantrel/secrets/app-passwords.json";
  AppSecretStore store(file);
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "");
  ASSERT_EQ(store.remember("Slurm", "12", 0, "jupyter", "aB3dE5fG"), std::nullopt);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "aB3dE5fG");
  // Another application now at that index, another job or system: none.
  EXPECT_EQ(store.password("Slurm", "12", 0, "vnc"), "");
  EXPECT_EQ(store.password("Slurm", "13", 0, "jupyter"), "");
  EXPECT_EQ(store.password("Pbs", "12", 0, "jupyter"), "");

  // A restart's password replaces the old one in a new file, renamed into
  // place: a reader sees the old file or the new, never half of one.
  const ino_t before = inode_of(file);
  ASSERT_EQ(store.remember("Slurm", "12", 0, "jupyter", "zz9YY8xx"), std::nullopt);
  EXPECT_NE(inode_of(file), before);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "zz9YY8xx");
  EXPECT_EQ(testing::read_text(file).find("aB3dE5fG"), std::string::npos);
  EXPECT_TRUE(others_beside(file).empty());
  // Another store of the same file (a later start) reads the same.
  EXPECT_EQ(AppSecretStore(file).password("Slurm", "12", 0, "jupyter"), "zz9YY8xx");
}

TEST(AppSecretStore, EntriesGoWithTheirApplicationOrJob) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "secrets/app-passwords.json";
  AppSecretStore store(file);
  store.remember("Slurm", "12", 0, "jupyter", "pw12a000");
  store.remember("Slurm", "12", 1, "vnc", "pw12b000");
  store.remember("Slurm", "13", 0, "jupyter", "pw13a000");
  store.remember("Slurm", "14", 0, "jupyter", "pw14a000");
  store.remember("Pbs", "12", 0, "jupyter", "pbs12000");

  store.forget_application("Slurm", "12", 1);
  EXPECT_EQ(store.password("Slurm", "12", 1, "vnc"), "");
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "pw12a000");
  store.forget_jobs("Slurm", {"12", "99"});
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "");
  EXPECT_EQ(store.password("Pbs", "12", 0, "jupyter"), "pbs12000");
  store.keep_only_jobs("Slurm", {"14"});
  EXPECT_EQ(store.password("Slurm", "13", 0, "jupyter"), "");
  EXPECT_EQ(store.password("Slurm", "14", 0, "jupyter"), "pw14a000");
  store.keep_only_jobs("Pbs", {});
  const std::string left = testing::read_text(file);
  EXPECT_EQ(left.find("pbs12000"), std::string::npos) << left;
  EXPECT_EQ(left.find("Pbs"), std::string::npos) << left;
}

TEST(AppSecretStore, ADamagedFileStartsAfreshAndNoPathKeepsNothing) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "secrets/app-passwords.json";
  testing::write_text(file, "{\"Slurm\": {\"12\": ");
  AppSecretStore store(file);
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "");
  ASSERT_EQ(store.remember("Slurm", "12", 0, "jupyter", "fresh000"), std::nullopt);
  EXPECT_EQ(store.password("Slurm", "12", 0, "jupyter"), "fresh000");

  AppSecretStore none{fs::path()};
  EXPECT_EQ(none.remember("Slurm", "12", 0, "jupyter", "x"), std::nullopt);
  EXPECT_EQ(none.password("Slurm", "12", 0, "jupyter"), "");
}

Json heron() {
  return {{"name", "Heron"}, {"auth_type", "KAVROKerberos"}, {"dns", {"login1.heron"}}, {"scheduler", "Slurm"}};
}

Json app_named(const std::string& name, const std::string& group, int session) {
  Json app = SystemLauncher::app_status_structure();
  app["name"] = name;
  app["app_group"] = group;
  app["session_index"] = session;
  return app;
}

TEST(LauncherPasswords, OutliveTheLauncherAndGoWithTheJobOrTheStoppedPlugin) {
  testing::SchedulerRig rig;
  rig.context.app_secrets_file = rig.dir.path() / ".Vantrel/secrets/app-passwords.json";
  auto launcher = rig.launcher(heron());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  rig.cache_job("Heron", "77", {{"exec_vnode", {"node01"}}, {"plugins", {"jupyter", "desktop"}},
                                {"apps", {app_named("jupyter", "jupyter", 1), app_named("vnc", "desktop", 2)}}});
  rig.cache_job("Heron", "78", {{"apps", {app_named("jupyter", "jupyter", 1)}}});
  launcher->store_password("77", 0, "jupyter", "nb77pass");
  launcher->store_password("77", 1, "vnc", "vnc77pas");
  launcher->store_password("78", 0, "jupyter", "nb78pass");
  // Never in the jobs cache, read while both jobs and their apps are in it.
  const Json cached = platform::read_json_file(rig.channel.jobs_cache_file);
  ASSERT_EQ(cached["Heron"]["77"]["apps"].size(), 2u) << cached.dump();
  ASSERT_TRUE(cached["Heron"].contains("78")) << cached.dump();
  const std::string cache = cached.dump();
  for (const char* password : {"nb77pass", "vnc77pas", "nb78pass"})
    EXPECT_EQ(cache.find(password), std::string::npos) << password;
  // A password left by a job that left the cache while nothing forgot it.
  AppSecretStore(rig.context.app_secrets_file).remember("Heron", "66", 0, "jupyter", "stale666");

  // The next start (a new launcher) finds the passwords of cached jobs.
  launcher = rig.launcher(heron());
  launcher->set_hpc_variables(Json{{"$HOME", "/home/ana"}});
  EXPECT_EQ(launcher->stored_password("77", 0, "jupyter"), "nb77pass");
  EXPECT_EQ(launcher->stored_password("77", 1, "vnc"), "vnc77pas");
  EXPECT_EQ(AppSecretStore(rig.context.app_secrets_file).password("Heron", "66", 0, "jupyter"), "");

  EXPECT_EQ(launcher->stop_plugin_and_apps("77", "desktop"), std::nullopt);
  EXPECT_EQ(launcher->stored_password("77", 1, "vnc"), "");
  EXPECT_EQ(launcher->stored_password("77", 0, "jupyter"), "nb77pass");

  launcher->remove_job_from_jobs_cache_file("78");
  EXPECT_EQ(launcher->stored_password("78", 0, "jupyter"), "");
  EXPECT_EQ(launcher->stored_password("77", 0, "jupyter"), "nb77pass");
  // Never in a log.
  const std::string logged = rig.logged();
  for (const char* password : {"nb77pass", "vnc77pas", "nb78pass"})
    EXPECT_EQ(logged.find(password), std::string::npos) << password;
}

}  // namespace
}  // namespace vantrel::launcher
