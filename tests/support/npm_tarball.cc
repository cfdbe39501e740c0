/*
 * Answers for one package version with two canned GET responses: the metadata, and the tarball at
 * the path that the metadata's URL names.
 */
#include "tests/support/npm_tarball.h"

namespace qv::host::updater::testutil {

std::string FakeRegistry::TarballURL(const std::string& version) const {
  return Server.Url() + "/tarballs/quorvantel-" + version + ".tgz";
}

void FakeRegistry::Publish(const std::string& version, const std::string& tarball) {
  // The values are spliced in unescaped, so version must hold nothing that JSON would need
  // escaped.
  std::string meta = R"({"name":"quorvantel","version":")" + version + R"(","dist":{"tarball":")" +
                     TarballURL(version) + R"(","integrity":")" + Integrity(tarball) + R"("}})";
  Server.Respond("GET", "/quorvantel/latest", testkit::FakeResponse::Json(200, meta));
  Server.Respond("GET", "/tarballs/quorvantel-" + version + ".tgz",
                 testkit::FakeResponse::Text(200, tarball));
}

}  // namespace qv::host::updater::testutil
