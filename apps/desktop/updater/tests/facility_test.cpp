// The real Linux facility under the state machine, against a loopback release server and
// packages signed by Debian's minisign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "recorder.hpp"
#include "release_kit.hpp"
#include "vantrel_desktop/update/linux_facility.hpp"
#include "vantrel_desktop/update/updater.hpp"

namespace vantrel_desktop::update {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using ::testing::ElementsAre;
using testing::gzip;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::manifest_json;
using testing::read_file;
using testing::Recorder;
using testing::ReleaseServer;
using testing::Route;
using testing::SigningKey;
using testing::SilentServer;
using testing::TempDir;

// The exact payloads the `Recorder` captures as events. A run's events are compared to these
// strings, so any change to the event JSON shows up here.
constexpr const char* kChecking = R"({"status":"checking"})";
constexpr const char* kInstalling = R"({"status":"installing","version":"0.2.0"})";
constexpr const char* kFailed = R"({"status":"failed"})";
// Both paths live on the loopback `ReleaseServer`. `offer` routes both, and `update` points the
// facility at `kManifestPath` unless it is given another endpoint.
const std::string kManifestPath = "/vantrel/desktop/latest.json";
const std::string kPackagePath = "/download/0.2.0/vantrel-desktop.gz";
// The trusted comment a correct signature for the offered 0.2.0 package carries. The mismatch
// cases expect the error to quote this exact text.
const std::string kComment = "version:0.2.0 file:vantrel-desktop.gz";
// Written as the installed program before every test, so `expect_untouched` can tell whether a
// failed update replaced it.
const std::string kOldProgram = "old build\n";

// Each key is a function-local static, so minisign generates it once per test binary. The release
// key's public key is the one every `update` builds the facility with.
const SigningKey& release_key() {
  static const SigningKey key;
  return key;
}
// Never configured in the facility; signatures from it must be refused as made with a different
// key.
const SigningKey& other_key() {
  static const SigningKey key;
  return key;
}

// Everything one `update` run leaves behind: the `install_latest` result, the events and log lines
// the `Recorder` captured, and how many times `before_restart` ran.
struct Outcome {
  collector_contracts::error::Result<std::string, UpdateFailure> result;
  std::vector<std::string> events;
  std::vector<std::string> logs;
  int restarts_attempted;
};

class FacilityTest : public ::testing::Test {
 protected:
  // Each test starts with bin/vantrel-desktop holding `kOldProgram` with mode 0755 inside a fresh
  // `TempDir`, the state `expect_untouched` compares against.
  FacilityTest() {
    fs::create_directories(bin());
    testing::write_file(installed(), kOldProgram);
    fs::permissions(installed(), fs::perms(0755));
  }

  [[nodiscard]] fs::path bin() const { return prefix_.path() / "bin"; }
  [[nodiscard]] fs::path installed() const { return bin() / "vantrel-desktop"; }

  // Offers `version` with `package` served at kPackagePath and `signature` as its
  // signature text.
  void offer(const std::string& version, const std::string& package, const std::string& signature,
             const std::string& url = "") {
    // With an empty `url` the manifest points at `kPackagePath` on this server. A non-empty `url`
    // changes only the manifest's URL, while `kPackagePath` still serves `package`.
    server_.route(
        kManifestPath,
        Route{200, manifest_json(version, url.empty() ? server_.url(kPackagePath) : url, signature)});
    server_.route(kPackagePath, Route{200, package});
  }

  // One update through the real facility. With `shared` it runs under that guard,
  // otherwise under one of its own, which must be free again afterwards.
  Outcome update(const std::string& running_version = "0.1.25", std::string endpoint = "",
                 const linux_facility::Limits& limits = {}, UpdateState* shared = nullptr) {
    // `before_restart` captures this counter by reference, so the count is read after
    // `install_latest` returns.
    int restarts = 0;
    linux_facility::Options options;
    options.running_version = running_version;
    options.before_restart = [&] { ++restarts; };
    options.limits = limits;
    // The seam sets the manifest endpoint, the public key of `release_key` and the program path
    // inside the `TempDir` that the facility replaces.
    options.test_seam =
        linux_facility::Options::TestSeam{endpoint.empty() ? server_.url(kManifestPath) : std::move(endpoint),
                                          release_key().public_key(), installed()};
    linux_facility::LinuxUpdaterFacility facility(std::move(options));
    Recorder recorder;
    UpdateState own;
    UpdateContext context{facility, recorder, recorder, recorder, running_version};
    // A caller-supplied guard lets concurrent runs share one `UpdateState`; otherwise each call
    // gets a fresh one.
    auto result = install_latest(context, shared != nullptr ? *shared : own);
    // Once `install_latest` returns, the guard must be free. A failed `try_lock` means the update
    // left it held, and the unlock undoes a successful try.
    if (shared == nullptr) {
      EXPECT_TRUE(own.lock.try_lock());
      own.lock.unlock();
    }
    return Outcome{std::move(result), recorder.events(), recorder.logs(), restarts};
  }

  // The update ended with `text`: its events and its one log line say whether it got as
  // far as installing.
  static void expect_failed(const Outcome& out, const std::string& name, const std::string& text,
                            bool installing) {
    // `name` is streamed into every assertion, so a failing row of a case table identifies itself.
    ASSERT_FALSE(out.result) << name;
    EXPECT_EQ(out.result.error().text, text) << name;
    // When the check passed, Installing was published first and the single log line is the
    // install-failed one with `version=0.2.0`. Otherwise only the check-failed line appears.
    if (installing) {
      EXPECT_THAT(out.events, ElementsAre(kChecking, kInstalling, kFailed)) << name;
      EXPECT_THAT(out.logs,
                  ElementsAre("ERROR desktop update install failed error=" + text + " version=0.2.0"));
    } else {
      EXPECT_THAT(out.events, ElementsAre(kChecking, kFailed)) << name;
      EXPECT_THAT(out.logs, ElementsAre("ERROR desktop update check failed error=" + text));
    }
  }

  // Nothing but the installed program, unchanged, is in its directory.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed()), kOldProgram);
    std::vector<std::string> names;
    // Listing the directory also catches any temporary or partial file left beside the program,
    // not only a changed program.
    for (const auto& entry : fs::directory_iterator(bin())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("vantrel-desktop"));
  }

  TempDir prefix_;
  ReleaseServer server_;
  // The tests serve `package_`, its gzip, and expect exactly `new_program_` in place after a
  // successful install.
  const std::string new_program_ = "new build " + std::string(300000, 'x') + "\n";
  const std::string package_ = gzip(new_program_);
};

TEST_F(FacilityTest, NothingNewerIsUpToDateAndFetchesNoPackage) {
  // Each case offers a version the updater must not install. The result is the running version,
  // and the package is never requested.
  const std::pair<std::string, std::string> kCases[] = {
      {"0.1.25", "0.1.25"},       // the same version is not installed again
      {"0.1.26", "0.1.9"},        // no downgrade
      {"0.1.26", "0.1.26-rc.1"},  // a pre-release of the running version is older
      {"0.1.26", "v0.1.26+other.build"},
  };
  for (const auto& [running, offered] : kCases) {
    offer(offered, package_, release_key().sign(package_, "version:" + offered + " file:vantrel-desktop.gz"));
    const auto out = update(running);
    ASSERT_TRUE(out.result) << offered << ": " << out.result.error().text;
    EXPECT_EQ(*out.result, running);
    // The upToDate event carries the running version, not the one offered.
    EXPECT_THAT(out.events, ElementsAre(kChecking, R"({"status":"upToDate","version":")" + running + "\"}"))
        << offered;
    EXPECT_THAT(out.logs, IsEmpty());
  }
  // The hit count covers all four cases together, so no case fetched the package.
  EXPECT_EQ(server_.hits(kPackagePath), 0);
  expect_untouched();
}

TEST_F(FacilityTest, ANewerSignedBuildReplacesTheProgramAndRestartsIntoIt) {
  for (const bool legacy : {false, true}) {
    // The first iteration replaced the program, so it is reset before the legacy signature is
    // tried.
    testing::write_file(installed(), kOldProgram);
    offer("0.2.0", package_, release_key().sign(package_, kComment, legacy));
    const auto out = update();
    EXPECT_EQ(read_file(installed()), new_program_);
    // Only the owner's execute bit is checked on the new file.
    EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    std::vector<std::string> names;
    // A single entry shows that no temporary file is left after a successful replace.
    for (const auto& entry : fs::directory_iterator(bin())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ElementsAre("vantrel-desktop"));
    // The stand-in program is not a valid executable, so the real exec fails after the
    // single-instance hold was released: Failed, with the installed update kept.
    EXPECT_EQ(out.restarts_attempted, 1);
    EXPECT_THAT(out.events, ElementsAre(kChecking, kInstalling, kFailed));
    // One info line says the update was installed and a restart follows; the second records the
    // failed restart.
    ASSERT_EQ(out.logs.size(), 2U);
    EXPECT_EQ(out.logs[0], "INFO desktop update installed; restarting version=0.2.0");
    EXPECT_THAT(out.logs[1],
                HasSubstr("ERROR desktop update restart failed error=cannot start the new version: "));
    ASSERT_FALSE(out.result);
    // "Exec format error" is the system's text for ENOEXEC, which exec reports for a file that is
    // neither a binary nor a script.
    EXPECT_THAT(out.result.error().text, HasSubstr("Exec format error"));
  }
}

TEST_F(FacilityTest, EveryFailedCheckLeavesTheProgramAsItWas) {
  std::string flipped = package_;
  // XOR with 0x20 flips one bit in the middle of the gzip, so the signature made over `package_`
  // no longer matches the served bytes.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string altered_comment = release_key().sign(package_, "version:0.1.30 file:vantrel-desktop.gz");
  // "version:0.1.30" and "version:0.2.0 " (with its trailing space) are both 14 characters, so the
  // text stays well formed. Its trusted comment now reads like `kComment` but no longer matches
  // the global signature.
  altered_comment.replace(altered_comment.find("version:0.1.30"), 14, "version:0.2.0 ");
  // Both of these are signed correctly, so verification passes and the failure comes from
  // unpacking.
  const std::string not_gzip = "#!/bin/sh\necho not packed\n";
  const std::string truncated = package_.substr(0, package_.size() / 2);

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string url;  // empty: the package on the loopback server
    bool installing;  // whether the check passed and Installing was published
    std::string text;
  };
  const Case kCases[] = {
      {"flipped byte", flipped, release_key().sign(package_, kComment), "", true,
       "the update package's signature does not verify"},
      {"another key", package_, other_key().sign(package_, kComment), "", true,
       "the update was signed with a different key than the built-in one"},
      {"altered trusted comment", package_, altered_comment, "", true,
       "the update signature's trusted comment does not verify"},
      {"old build offered as new", package_,
       release_key().sign(package_, "version:0.1.30 file:vantrel-desktop.gz"), "", true,
       "the update signature is for \"version:0.1.30 file:vantrel-desktop.gz\", not \"" + kComment + "\""},
      {"other file name", package_, release_key().sign(package_, "version:0.2.0 file:other.gz"), "", true,
       "the update signature is for \"version:0.2.0 file:other.gz\", not \"" + kComment + "\""},
      {"package 404", package_, release_key().sign(package_, kComment), server_.url("/download/missing.gz"),
       true, "could not fetch the update package: the release server answered HTTP 404"},
      {"not gzip", not_gzip, release_key().sign(not_gzip, kComment), "", true,
       "cannot unpack the update: incorrect header check"},
      {"truncated gzip", truncated, release_key().sign(truncated, kComment), "", true,
       "cannot unpack the update: the package is truncated"},
      {"http package URL", package_, release_key().sign(package_, kComment),
       "http://localhost:" + std::to_string(server_.port()) + kPackagePath, false,
       "the update package URL is not an https URL: http://localhost:" + std::to_string(server_.port()) +
           kPackagePath},
      {"signature not minisign", package_, "signed, honestly", "", false,
       "the update signature is not a minisign signature"},
  };
  // The same fixture carries every case: `offer` reroutes both paths, and the program must still
  // be untouched after each.
  for (const auto& c : kCases) {
    offer("0.2.0", c.package, c.signature, c.url);
    const auto out = update();
    expect_failed(out, c.name, c.text, c.installing);
    // No case may reach the restart hook.
    EXPECT_EQ(out.restarts_attempted, 0) << c.name;
    expect_untouched();
  }
}

TEST_F(FacilityTest, AManifestThatCannotBeFetchedIsAFailedCheck) {
  offer("0.2.0", package_, release_key().sign(package_, kComment));
  // The 302 points at the plain-http manifest URL; the last checks show it is never requested.
  server_.route("/redirect-to-http.json", Route{302, "", server_.url(kManifestPath)});
  // One byte past 1 MiB, just over the manifest size limit.
  server_.route("/huge.json", Route{200, std::string((std::size_t{1} << 20) + 1, ' ')});
  // A valid manifest behind status 203 is still refused, so a 2xx answer other than 200 does not
  // count as success.
  server_.route("/teapot.json", Route{203, manifest_json("0.2.0", server_.url(kPackagePath), "x")});
  std::string down;
  {
    // The server is destroyed at the end of this block, leaving the URL of a port that has just
    // been closed.
    const ReleaseServer stopped;
    down = stopped.url(kManifestPath);
  }
  // The connection and redirect cases check only the prefix, since the rest of their text comes
  // from the transport.
  const std::pair<std::string, std::string> kCases[] = {
      {server_.url("/missing.json"),
       "could not fetch the release manifest: the release server answered HTTP 404"},
      {server_.url("/teapot.json"),
       "could not fetch the release manifest: the release server answered HTTP 203"},
      {down, "could not fetch the release manifest: "},
      {server_.url("/redirect-to-http.json"), "could not fetch the release manifest: "},
      {server_.url("/huge.json"), "the release manifest is larger than 1 MiB"},
  };
  for (const auto& [endpoint, text] : kCases) {
    const auto out = update("0.1.25", endpoint);
    ASSERT_FALSE(out.result) << endpoint;
    EXPECT_THAT(out.result.error().text, ::testing::StartsWith(text)) << endpoint;
    EXPECT_THAT(out.events, ElementsAre(kChecking, kFailed)) << endpoint;
    ASSERT_EQ(out.logs.size(), 1U);
    EXPECT_THAT(out.logs[0], HasSubstr("ERROR desktop update check failed error=" + text));
  }
  // `kManifestPath` was routed, yet not one case reached it.
  EXPECT_EQ(server_.hits(kManifestPath), 0) << "the redirect to plain http is not followed";
  EXPECT_EQ(server_.hits(kPackagePath), 0);
  expect_untouched();
}

TEST_F(FacilityTest, AnUnusableConfigurationFailsToBuild) {
  linux_facility::Options options;
  options.running_version = "0.1.25";
  // Each seam has exactly one unusable part: a manifest URL that is not https, an empty public
  // key, or a key whose line is too short. `build` must report it before any fetch.
  const std::pair<linux_facility::Options::TestSeam, std::string> kCases[] = {
      {{"http://localhost:1/latest.json", release_key().public_key(), installed()},
       "the release manifest URL is not an https URL: http://localhost:1/latest.json"},
      {{"ftp://127.0.0.1/latest.json", release_key().public_key(), installed()},
       "the release manifest URL is not an https URL: ftp://127.0.0.1/latest.json"},
      {{server_.url(kManifestPath), "", installed()}, "this build has no update public key"},
      {{server_.url(kManifestPath), base64("untrusted comment: x\nRWQ=\n"), installed()},
       "the update public key line is malformed"},
  };
  for (const auto& [seam, text] : kCases) {
    options.test_seam = seam;
    linux_facility::LinuxUpdaterFacility facility(options);
    const auto built = facility.build();
    ASSERT_FALSE(built) << text;
    EXPECT_EQ(built.error().message(), text);
  }
  options.test_seam =
      linux_facility::Options::TestSeam{server_.url(kManifestPath), release_key().public_key(), installed()};
  // A version without its patch number is not a semantic version, so even a valid seam fails to
  // build.
  options.running_version = "0.1";
  const auto built = linux_facility::LinuxUpdaterFacility(options).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "the running version is not a semantic version: 0.1");
}

TEST_F(FacilityTest, AReleaseServerWhoseCertificateDoesNotVerifyIsRefused) {
  const TempDir certs;
  const auto cert = (certs.path() / "cert.pem").string();
  const auto key = (certs.path() / "key.pem").string();
  ASSERT_EQ(
      testing::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                   /*quiet_errors=*/true),
      0);
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  const auto manifest =
      manifest_json("0.2.0", server_.url(kPackagePath), release_key().sign(package_, kComment));
  // The handler never runs, because the TLS handshake fails before any request is sent.
  int hits = 0;
  tls.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(manifest, "application/json");
  });
  // Binding port 0 lets the system pick a free port, which the https endpoint then uses.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto out = update("0.1.25", "https://127.0.0.1:" + std::to_string(port) + kManifestPath);
  // The server stops and its thread joins before any ASSERT. A failed ASSERT returns from the
  // test, and destroying a joinable `std::thread` calls `std::terminate`.
  tls.stop();
  serving.join();
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().text,
              HasSubstr("could not fetch the release manifest: SSL certificate problem"));
  EXPECT_THAT(out.events, ElementsAre(kChecking, kFailed));
  EXPECT_EQ(hits, 0);
  expect_untouched();
}

// A release server that sends too slowly, or nothing at all, cannot hold an update: the
// fetch ends at its deadline with Failed, the guard refuses others only while the update
// runs, and no temporary file is left beside the program.
TEST_F(FacilityTest, ASlowOrSilentReleaseServerEndsTheUpdateAtItsDeadline) {
  // Short deadlines; the low-speed limit keeps its real value, which 2 bytes/s would
  // meet only after 30 s.
  linux_facility::Limits limits;
  // Two seconds each, while the manifest below has over 4096 bytes to send at 2 bytes a second.
  limits.manifest_deadline = std::chrono::seconds(2);
  limits.package_deadline = std::chrono::seconds(2);
  const SilentServer silent;
  const std::string slow_package = "/slow/vantrel-desktop.gz";
  server_.route(
      "/slow.json",
      Route::drip(manifest_json("0.2.0", server_.url(kPackagePath), "x") + std::string(4096, ' '), 2));
  server_.route(
      "/slow-package.json",
      Route{200, manifest_json("0.2.0", server_.url(slow_package),
                               release_key().sign(package_, "version:0.2.0 file:vantrel-desktop.gz"))});
  server_.route(slow_package, Route::drip(package_, 2));

  struct Case {
    const char* name;
    std::string endpoint;
    std::string served_path;  // the path whose request shows the update is under way; empty: none
    bool installing;
    std::string text;
  };
  const std::string manifest_late =
      "could not fetch the release manifest: the release server did not send it within 2 seconds";
  const Case kCases[] = {
      {"manifest at 2 bytes/s", server_.url("/slow.json"), "/slow.json", false, manifest_late},
      {"no answer at all", silent.url(kManifestPath), "", false, manifest_late},
      {"package at 2 bytes/s", server_.url("/slow-package.json"), slow_package, true,
       "could not fetch the update package: the release server did not send it within 2 seconds"},
  };
  for (const auto& c : kCases) {
    // Each case gets a fresh guard, which the follow-up update at the end reuses.
    UpdateState guard;
    // The slow update runs on its own thread, so this thread can try a second update while the
    // first holds the guard.
    auto running =
        std::async(std::launch::async, [&] { return update("0.1.25", c.endpoint, limits, &guard); });
    if (!c.served_path.empty()) {
      // Waits until the slow path has been requested, which shows the update is under way, or
      // until the run ends early.
      while (server_.hits(c.served_path) == 0 &&
             running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      }
      ASSERT_GT(server_.hits(c.served_path), 0) << c.name;
      // A second update sharing the guard is refused at once with `kAlreadyRunning` and publishes
      // no event. The case with no answer at all skips this check, since it has no served path to
      // wait for.
      const auto refused = update("0.1.25", server_.url(kManifestPath), limits, &guard);
      ASSERT_FALSE(refused.result) << c.name;
      EXPECT_EQ(refused.result.error().text, kAlreadyRunning) << c.name;
      EXPECT_THAT(refused.events, IsEmpty()) << c.name;
    }

    const auto out = running.get();
    expect_failed(out, c.name, c.text, c.installing);
    expect_untouched();

    // The guard is free again: the next request runs.
    offer("0.1.25", package_, release_key().sign(package_, kComment));
    const auto next = update("0.1.25", server_.url(kManifestPath), limits, &guard);
    ASSERT_TRUE(next.result) << c.name << ": " << next.result.error().text;
    EXPECT_EQ(*next.result, "0.1.25");
  }
}

// Long before a deadline, a transfer that has all but stopped ends at the low-speed limit.
TEST_F(FacilityTest, AStalledTransferEndsAtTheLowSpeedLimit) {
  linux_facility::Limits limits;  // the real deadlines
  // Only the low-speed window is shortened; the drip of 2 bytes a second stays under the speed
  // limit for the whole second.
  limits.low_speed_time = std::chrono::seconds(1);
  const std::string slow_package = "/slow/vantrel-desktop.gz";
  server_.route(
      "/slow.json",
      Route::drip(manifest_json("0.2.0", server_.url(kPackagePath), "x") + std::string(4096, ' '), 2));
  server_.route("/slow-package.json", Route{200, manifest_json("0.2.0", server_.url(slow_package),
                                                               release_key().sign(package_, kComment))});
  server_.route(slow_package, Route::drip(package_, 2));
  const std::pair<std::string, std::string> kCases[] = {
      {"/slow.json", "could not fetch the release manifest: "},
      {"/slow-package.json", "could not fetch the update package: "},
  };
  for (const auto& [path, prefix] : kCases) {
    const auto out = update("0.1.25", server_.url(path), limits);
    ASSERT_FALSE(out.result) << path;
    EXPECT_THAT(out.result.error().text, ::testing::StartsWith(prefix + "Operation too slow")) << path;
    // Only the last event is checked, since the package case publishes Installing before Failed.
    EXPECT_EQ(out.events.back(), kFailed) << path;
    expect_untouched();
  }
}

// An error text quotes at most 64 characters of what the release server sent, however
// long it is: here 800 KB of version, URL and version again.
TEST_F(FacilityTest, ErrorTextsQuoteOnlyAShortPrefixOfWhatTheServerSent) {
  std::string accents;
  // 400000 two-byte characters give 800000 bytes of version, which is not a semantic version.
  for (int i = 0; i < 400000; ++i) accents += "\xC3\xA9";  // "é": the cut must not split one
  const std::string long_url = "ftp://127.0.0.1/" + std::string(800000, 'p');
  const std::string long_version = "0.2.0-" + std::string(800000, 'a');
  const std::string signature = release_key().sign(package_, kComment);
  server_.route("/accents.json", Route{200, manifest_json(accents, server_.url(kPackagePath), signature)});
  server_.route("/ftp.json", Route{200, manifest_json("0.2.0", long_url, signature)});
  server_.route("/long-version.json",
                Route{200, manifest_json(long_version, server_.url(kPackagePath), signature)});
  server_.route(kPackagePath, Route{200, package_});

  // The cut keeps 64 characters (128 bytes here), the same count as the 64 ASCII bytes of the URL
  // case, and is followed by the ellipsis.
  std::string accents64;
  for (int i = 0; i < 64; ++i) accents64 += "\xC3\xA9";
  const std::string ellipsis = "\u2026";
  const std::pair<std::string, std::string> kCases[] = {
      {"/accents.json",
       "desktop update check failed error=invalid release manifest: `version` is not a semantic version: " +
           accents64 + ellipsis},
      {"/ftp.json", "desktop update check failed error=the update package URL is not an https URL: " +
                        long_url.substr(0, 64) + ellipsis},
      {"/long-version.json", "desktop update install failed error=the update signature is for \"" + kComment +
                                 "\", not \"" + ("version:" + long_version).substr(0, 64) + ellipsis + "\""},
  };
  for (const auto& [path, logged] : kCases) {
    const auto out = update("0.1.25", server_.url(path));
    ASSERT_FALSE(out.result) << path;
    // Adding 6, the length of "error=", leaves only the error text that the result must equal.
    const std::string text = logged.substr(logged.find("error=") + 6);
    EXPECT_EQ(out.result.error().text, text) << path;
    ASSERT_EQ(out.logs.size(), 1U) << path;
    // Only the start of the line is compared, because the install-failed line ends with a version
    // field.
    EXPECT_THAT(out.logs[0], ::testing::StartsWith("ERROR " + logged)) << path;
    EXPECT_EQ(out.events.back(), kFailed) << path;
    expect_untouched();
  }
}

}  // namespace
}  // namespace vantrel_desktop::update
