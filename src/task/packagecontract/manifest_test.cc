/*
 * Tests the manifest's identity check and the JSON form of manifests and policies. The identity
 * cases start from one valid manifest and break it; the JSON tests cover a round trip, the
 * treatment of empty fields, lenient name matching and exact error texts.
 */
#include "task/packagecontract/manifest.h"

#include <gtest/gtest.h>

namespace qv::task::packagecontract {
namespace {

// Sets just the fields ValidateIdentity looks at. The rest stay at their defaults, which the
// round-trip test relies on to see how empty fields are written.
Manifest ValidManifest() {
  Manifest m;
  m.SchemaVersion = std::string(kTaskPackageSchema);
  m.PackageID = "pkg";
  m.TenantID = "1";
  m.WorkitemID = "2";
  m.DispatchID = "3";
  m.Attempt = 1;
  return m;
}

TEST(ManifestTest, ValidateIdentity) {
  struct Case {
    const char* Name;
    void (*Mutate)(Manifest&);
    const char* Want;  // empty: valid
  };
  // The schema comparison is exact: the constant has a capital V, so the all lower-case
  // "quorvantel" is refused. The row that clears two ids expects the packageId message, which pins
  // the order of the checks.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"whitespace counts", [](Manifest& m) { m.PackageID = " "; }, ""},
      {"schema case", [](Manifest& m) { m.SchemaVersion = "quorvantel.taskPackage.v1"; },
       "unsupported schemaVersion"},
      {"other version", [](Manifest& m) { m.SchemaVersion = "quorVantel.taskPackage.v2"; },
       "unsupported schemaVersion"},
      {"package and tenant empty",
       [](Manifest& m) {
         m.PackageID.clear();
         m.TenantID.clear();
       },
       "packageId is required"},
      {"tenant", [](Manifest& m) { m.TenantID.clear(); }, "tenantId is required"},
      {"workitem", [](Manifest& m) { m.WorkitemID.clear(); }, "workitemId is required"},
      {"dispatch", [](Manifest& m) { m.DispatchID.clear(); }, "dispatchId is required"},
      {"attempt zero", [](Manifest& m) { m.Attempt = 0; }, "attempt must be positive"},
      {"attempt negative", [](Manifest& m) { m.Attempt = -1; }, "attempt must be positive"},
  };
  for (const Case& c : cases) {
    // Built afresh for each row, so one mutation cannot leak into the next.
    Manifest m = ValidManifest();
    c.Mutate(m);
    auto st = m.ValidateIdentity();
    if (std::string(c.Want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.Name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Want) << c.Name;
    }
  }
}

TEST(ManifestTest, DecodeRoundTrip) {
  Manifest m = ValidManifest();
  m.TrialArm = "b";
  m.FileDigests = {{"workitem.md", "sha256:ABC"}};
  // Values are matched by position to the members of Teammate. Four strings come first, so
  // swapping two of those members would still compile but put values in the wrong fields.
  m.Teammates = {{"Reviewer", "a1", "v1", "9", true, 2}};
  m.RequirementDocuments = {{"needs.pdf", 10, "ff"}};
  auto back = DecodeManifest(base::json::Indent(EncodeManifest(m)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The defaulted comparison covers every member, so fields omitted or written as null must also
  // come back as their empty defaults.
  EXPECT_EQ(*back, m);

  // One field for each way of writing an empty value: trialArm and requirementDocuments are left
  // out, teammates becomes null, and createdAt is kept as an empty string.
  const auto written = EncodeManifest(ValidManifest());
  EXPECT_FALSE(written.contains("trialArm"));
  EXPECT_FALSE(written.contains("requirementDocuments"));
  EXPECT_TRUE(written["teammates"].is_null());
  EXPECT_TRUE(written.contains("createdAt"));

  auto bad = DecodeManifest(R"({"schemaVersion":"x","attempt":"1"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(cannot unmarshal string into field "attempt" of type int64)");
}

TEST(PolicyTest, DecodeLenient) {
  // "AllowPush" differs from the declared "allowPush" only in case and still matches, while
  // "other" is ignored.
  auto p = DecodePolicy(R"({"requiredMcpServers":["jira"],"AllowPush":true,"other":1})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->RequiredMCPServers, std::vector<std::string>{"jira"});
  EXPECT_TRUE(p->AllowPush);
  EXPECT_FALSE(DecodePolicy("").has_value());
  EXPECT_FALSE(DecodePolicy(R"({"maxSubagents":"2"})").has_value());
  // Comparing the compact text pins the key order as well as the values, so reordering the
  // policy's field table would fail here.
  EXPECT_EQ(base::json::Compact(EncodePolicy(Policy{})),
            R"({"permissionMode":"","repoPreparationMode":"","requiredSkills":null,)"
            R"("requiredMcpServers":null,"maxSubagents":0,"allowNetwork":false,)"
            R"("allowCommit":false,"allowPush":false,"requiredUploads":null})");
}

TEST(ManifestTest, DecodeErrorTexts) {
  struct Case {
    const char* Text;
    const char* Want;
  };
  // In the first row both members have a wrong type and requirementDocuments stands first in the
  // text, yet schemaVersion is reported: the order of the field table decides, not that of the
  // document. Errors inside a list name the path without an index, as in
  // "teammates.hasConclusion".
  const Case cases[] = {
      {R"({"requirementDocuments":1,"schemaVersion":2})",
       R"(cannot unmarshal number into field "schemaVersion" of type string)"},
      {R"({"fileDigests":{"a":1}})",
       R"(cannot unmarshal number into field "fileDigests" of type string)"},
      {R"({"teammates":[{"hasConclusion":"yes"}]})",
       R"(cannot unmarshal string into field "teammates.hasConclusion" of type bool)"},
      {R"({"requirementDocuments":[{"size":1.5}]})",
       R"(cannot unmarshal number 1.5 into field "requirementDocuments.size" of type int64)"},
      {R"({"artifactCount":true})",
       R"(cannot unmarshal bool into field "artifactCount" of type int64)"},
      {"[]", "cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.Text);
    ASSERT_FALSE(m) << c.Text;
    EXPECT_EQ(m.error().Message(), c.Want) << c.Text;
  }
  // The same rule for policies: allowNetwork precedes requiredUploads in the field table, so its
  // error wins although it comes second in the text.
  auto p = DecodePolicy(R"({"requiredUploads":"x","allowNetwork":1})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            R"(cannot unmarshal number into field "allowNetwork" of type bool)");
}

}  // namespace
}  // namespace qv::task::packagecontract
