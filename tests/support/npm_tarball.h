// A fake npm registry for the update path's tests, serving metadata and tarballs (made with
// tarball.h) from the in-process HTTP server.
#pragma once

#include <string>

#include "tests/support/tarball.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::host::updater::testutil {

// Serves <path>/latest metadata and a tarball from a fake registry.
struct FakeRegistry {
  testkit::FakeHttpServer Server;

  // Publishes `tarball` as version `version` of "quorvantel" at /tarballs/quorvantel-<version>.tgz.
  void Publish(const std::string& version, const std::string& tarball);
  std::string TarballURL(const std::string& version) const;
};

}  // namespace qv::host::updater::testutil
