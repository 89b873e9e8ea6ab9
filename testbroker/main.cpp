// kst-testbroker: the loopback test broker as a program, for end-to-end
// tests and demos. Prints "listening URL" on standard output once it
// serves, and stops on SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "services.h"
#include "testbroker.h"

namespace {

using kst::testbroker::JsonValue;

constexpr const char* kUsage =
    "usage: kst-testbroker [--tls] [--cert-dir DIR] [--host HOST]\n"
    "                      [--account USER:PASSWORD]... [--config FILE]\n"
    "\n"
    "Serves a test broker on 127.0.0.1 until SIGINT or SIGTERM. With --tls\n"
    "it makes a CA and a server certificate for HOST (default localhost) in\n"
    "DIR (default a new temporary directory) and first prints\n"
    "SSL_CERT_FILE=<CA file>. Its last line of set-up is \"listening URL\".\n"
    "\n"
    "--config FILE: {\"accounts\":[{\"username\":..,\"password\":..}],\n"
    "  "
    "\"targets\":[{\"target\":{..},\"relay\":\"echo\"|\"http\"|\"tcp:PORT\"}],"
    "\n"
    "  \"labs\":[{\"lab\":{..},\"topology\":{..}}]}\n";

constexpr const char* kHttpRelayBody =
    "<!doctype html><title>kst-testbroker</title><p>It works.</p>\n";

// An empty certDir asks main() for a temporary directory, and an empty config means there is none
// to apply.
struct Args {
  bool tls = false;
  std::string certDir;
  std::string host = "localhost";
  std::vector<std::string> accounts;
  std::string config;
};

// False for an unknown flag or a missing value; main() then prints the usage and exits with 2.
bool parseArgs(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Takes the next argument and moves the loop's own index past it, so it is not read as a flag.
    // It is taken as it stands, even if it begins with "--".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string account;
    if (flag == "--tls") {
      args->tls = true;
    } else if (flag == "--cert-dir") {
      if (!value(&args->certDir)) return false;
    } else if (flag == "--host") {
      if (!value(&args->host)) return false;
    } else if (flag == "--account") {
      // The colon is required here because main() splits at it without checking again.
      if (!value(&account) || account.find(':') == std::string::npos) {
        return false;
      }
      args->accounts.push_back(account);
    } else if (flag == "--config") {
      if (!value(&args->config)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The services the configuration file starts for targets to relay to.
struct Relays {
  // Each server runs until its pointer is destroyed, so the Relays object has to live as long as
  // targets may be relayed to.
  std::vector<std::unique_ptr<kst::testbroker::EchoServer>> echo;
  std::vector<std::unique_ptr<kst::testbroker::HttpServer>> http;
};

// Applies entries in order and stops at the first bad one with a message in *err. Accounts and
// targets added before it stay in the broker, which does no harm as main() exits on false.
bool applyConfig(const std::string& path, kst::testbroker::TestBroker* broker,
                 Relays* relays, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = path + ": cannot read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  JsonValue config;
  if (!kst::testbroker::parseJSON(text.str(), &config) ||
      config.kind != JsonValue::Kind::object) {
    *err = path + ": not a JSON object";
    return false;
  }
  // A missing key gives an empty list, and so does a value that is not an array, since its
  // elements are empty.
  auto list = [&config](const char* key) {
    const JsonValue* v = config.get(key);
    return v ? v->elements : std::vector<JsonValue>();
  };
  for (const JsonValue& a : list("accounts")) {
    broker->addAccount(a.string("username"), a.string("password"));
  }
  for (const JsonValue& t : list("targets")) {
    // An entry that is not an object has no members, so it ends in the same error as one without a
    // "target".
    const JsonValue* target = t.get("target");
    if (!target || target->kind != JsonValue::Kind::object) {
      *err = path + ": a target entry has no \"target\" object";
      return false;
    }
    std::string relay = t.string("relay");
    // Stays 0 when the entry names no relay, and is handed to addTarget() as such.
    int port = 0;
    if (relay == "echo") {
      relays->echo.push_back(std::make_unique<kst::testbroker::EchoServer>());
      port = relays->echo.back()->port();
    } else if (relay == "http") {
      relays->http.push_back(
          std::make_unique<kst::testbroker::HttpServer>(kHttpRelayBody));
      port = relays->http.back()->port();
    } else if (relay.starts_with("tcp:")) {
      // Skips the four characters of "tcp:", so "tcp:8022" gives 8022. atoi gives 0 for text that
      // does not start with a number.
      port = std::atoi(relay.c_str() + 4);
    } else if (!relay.empty()) {
      *err = path + ": unknown relay \"" + relay + "\"";
      return false;
    }
    // The raw text is passed on, not a rebuilt object, so spacing, member order and unknown
    // members survive.
    broker->addTarget(target->raw, port);
  }
  for (const JsonValue& l : list("labs")) {
    const JsonValue* lab = l.get("lab");
    const JsonValue* topology = l.get("topology");
    if (!lab || lab->kind != JsonValue::Kind::object) {
      *err = path + ": a lab entry has no \"lab\" object";
      return false;
    }
    // Without a topology the lab's own text serves as both.
    broker->addLab(lab->raw, topology ? topology->raw : lab->raw);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, &args)) {
    std::cerr << kUsage;
    return 2;
  }

  // Blocked before any thread starts, so every thread inherits the mask
  // and the signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed would otherwise kill the process; now the write
  // returns an error instead.
  signal(SIGPIPE, SIG_IGN);

  try {
    kst::testbroker::Options options;
    options.tls = args.tls;
    options.host = args.host;
    if (args.tls) {
      std::string dir = args.certDir;
      if (dir.empty()) {
        dir = std::filesystem::temp_directory_path().string() +
              "/kst-testbroker-XXXXXX";
        // mkdtemp replaces the six X in place, so dir holds the real name afterwards. It needs a
        // writable buffer, hence data() on a string.
        if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
      }
      kst::testbroker::TlsFiles files =
          kst::testbroker::makeTestCertificates(dir, args.host);
      options.certFile = files.serverCert;
      options.keyFile = files.serverKey;
      std::cout << "SSL_CERT_FILE=" << files.caCert << "\n";
    }

    // Declared before the broker so that it is destroyed after it: the relay servers stay up until
    // the broker is gone.
    Relays relays;
    kst::testbroker::TestBroker broker(options);
    for (const std::string& account : args.accounts) {
      // Splits at the first colon, so a password may contain more: "ann:a:b" is user "ann" with
      // password "a:b".
      std::size_t colon = account.find(':');
      broker.addAccount(account.substr(0, colon), account.substr(colon + 1));
    }
    std::string err;
    if (!args.config.empty() &&
        !applyConfig(args.config, &broker, &relays, &err)) {
      std::cerr << "kst-testbroker: " << err << "\n";
      return 1;
    }

    // Printed after the accounts and the configuration are in, so whoever waits for this line
    // finds them in place. endl flushes it, along with the SSL_CERT_FILE line, which matters when
    // the output is a pipe.
    std::cout << "listening " << broker.url() << std::endl;
    int received = 0;
    // Blocks the main thread until a stop signal arrives; then the broker and the relays are
    // destroyed in the normal way and the exit code is 0.
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::cerr << "kst-testbroker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
