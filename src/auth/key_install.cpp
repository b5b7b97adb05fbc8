/*
 * Installs a public key on a login host by running ssh in a pseudo-terminal and answering its
 * password prompt. install_public_key starts ssh with a remote shell script and sends the password
 * once the prompt appears; after_password then turns what ssh prints next into an outcome. Success
 * needs both the script's marker and exit status 0.
 */
#include "auth/key_install.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "auth/sign_in.h"
#include "platform/pty_session.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::auth {

using platform::PtySession;

namespace {

InstallResult failed(std::string why) { return {InstallOutcome::Failed, std::move(why)}; }

// ssh's output as one line, without the password wherever it might stand.
std::string said(const PtySession& session, const KeyInstallRequest& r) {
  return platform::trim(without_secrets(session.output(), {r.password}));
}

InstallResult after_password(PtySession& session, const KeyInstallRequest& r) {
  auto answer = session.expect({"assword:", "Permission denied", kKeyInstalledMarker}, r.wait_s);
  if (answer.outcome == PtySession::Outcome::TimedOut) {
    session.kill_now();
    return failed(fmt::format("no answer from {} within {:.0f} s after the password: {}", r.host, r.wait_s,
                              said(session, r)));
  }
  // Index 0 is a second prompt and index 1 a denial, both meaning refusal; index 2 is the marker.
  // The order of the expect list must stay in step with this test.
  if (answer.outcome == PtySession::Outcome::Matched && answer.index < 2) {
    session.kill_now();
    return {InstallOutcome::WrongPassword, fmt::format("{} refused the password", r.host)};
  }
  if (answer.outcome == PtySession::Outcome::EndOfOutput) {
    auto status = session.wait_exit(r.wait_s);
    return failed(fmt::format("the key could not be installed on {} (exit status {}): {}", r.host,
                              status ? std::to_string(*status) : "unknown", said(session, r)));
  }
  // The remaining output is drained first, since a child can block on a full terminal buffer and
  // never exit.
  session.read_to_end(r.wait_s);
  auto status = session.wait_exit(r.wait_s);
  if (!status || *status != 0)
    return failed(fmt::format("ssh to {} did not end cleanly after installing the key: {}", r.host, said(session, r)));
  return {InstallOutcome::Installed, ""};
}

}  // namespace

std::string authorized_keys_script(const std::string& public_line, const std::string& comment) {
  using platform::shell_quote;
  // awk drops lines whose last field equals the comment, so installing again replaces the old key
  // instead of adding another. The new file is built beside the old one and renamed over it, and
  // the && chain prints the marker only if every step succeeded.
  return "umask 077 && mkdir -p \"$HOME/.ssh\" && chmod 700 \"$HOME/.ssh\" && cd \"$HOME/.ssh\" && "
         "touch authorized_keys && "
         "awk -v c=" + shell_quote(comment) + " '$NF != c' authorized_keys > authorized_keys.vantrel-new && "
         "printf '%s\\n' " + shell_quote(public_line) + " >> authorized_keys.vantrel-new && "
         "chmod 600 authorized_keys.vantrel-new && mv -f authorized_keys.vantrel-new authorized_keys && "
         "echo " + kKeyInstalledMarker;
}

std::string authorized_keys_remote_command(const std::string& public_line, const std::string& comment) {
  // The script is quoted as a whole, over its own inner quoting, so the login shell passes it to
  // sh as one argument.
  return "sh -c " + platform::shell_quote(authorized_keys_script(public_line, comment));
}

std::vector<std::string> password_login_argv(const std::string& ssh, const std::string& user,
                                             const std::string& host, const std::string& remote_command) {
  // Key and GSSAPI logins are off and no shared connection is used, as each could log in without
  // the prompt that install_public_key waits for.
  return {ssh,
          "-F", "/dev/null",
          "-p", "22",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "PubkeyAuthentication=no",
          "-o", "GSSAPIAuthentication=no",
          "-o", "PreferredAuthentications=keyboard-interactive,password",
          "-o", "NumberOfPasswordPrompts=1",
          "-o", "ControlMaster=no",
          "-o", "ControlPath=none",
          "-o", "ConnectTimeout=20",
          "-o", "LogLevel=ERROR",
          "--",  // nothing after it is read as an option
          user + "@" + host,
          remote_command};
}

std::map<std::string, std::string> password_login_environment(std::map<std::string, std::string> base) {
  // An askpass program could take the password question away from the terminal.
  for (const char* name : {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "LD_LIBRARY_PATH", "LD_PRELOAD"}) base.erase(name);
  return base;
}

InstallResult install_public_key(const KeyInstallRequest& r) {
  // A line break would submit the password early and send the rest as further input.
  if (r.password.find_first_of("\r\n") != std::string::npos) return failed("a password cannot hold a line break");
  std::unique_ptr<PtySession> session;
  try {
    auto argv = password_login_argv(r.ssh, r.user, r.host, authorized_keys_remote_command(r.public_line, r.comment));
    session = std::make_unique<PtySession>(argv, r.env);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  auto prompt = session->expect({"assword:", "Permission denied", "Host key verification failed"}, r.wait_s);
  if (prompt.outcome == PtySession::Outcome::TimedOut) {
    session->kill_now();
    return failed(fmt::format("no password prompt from {} within {:.0f} s: {}", r.host, r.wait_s, said(*session, r)));
  }
  if (prompt.outcome != PtySession::Outcome::Matched || prompt.index != 0) {
    session->read_to_end(r.wait_s);
    session->wait_exit(r.wait_s);
    return failed(said(*session, r));
  }
  session->send_line(r.password);
  return after_password(*session, r);
}

}  // namespace vantrel::auth
