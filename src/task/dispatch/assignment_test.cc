/*
 * Pins how a dispatch assignment is read from JSON and written back, as compact text, indented
 * text and a stream of pieces. One fixture feeds the round-trip, stored-form and streaming tests,
 * which go through DecodeAssignment and then compare the written result with the fixture, the
 * stored text or the indented document. The remaining tests build small inputs of their own to fix
 * which empty fields are written, how odd keys and nulls are read, and the exact wording of decode
 * errors. The tests share only constants, so they can run in any order.
 */
#include "task/dispatch/assignment.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::task::dispatch {
namespace {

// Input for the round-trip, stored-form and streaming tests. Its spacing is free, because it is
// only ever parsed. The second checkpoint candidate has nothing but a downloadUrl, so a writer
// that added an empty sha256 or a zero checkpointSeq would fail the comparisons. A key added to
// the record should be added here and to the indented constant below.
constexpr const char* kFullAssignment = R"({
  "dispatchId": "900000000000000001",
  "attempt": 2,
  "idempotencyKey": "idem-1",
  "tenantId": "11",
  "workitemId": "22",
  "workType": "feature",
  "sdlcId": "sdlc-7",
  "sdlcStepId": "design",
  "agentId": "33",
  "agentVersionId": "34",
  "executorId": "44",
  "runtimeId": "rt-1",
  "taskPackageRef": {
    "packageId": "pkg-1", "version": "3", "bvkRef": "bvk://p", "downloadUrl": "https://h/p.zip",
    "refreshUrl": "https://h/refresh", "md5": "d41d8cd98f00b204e9800998ecf8427e",
    "sha256": "abc", "checksum": "sha256:abc", "checksumAlgorithm": "sha256",
    "checksumScope": "zip_archive", "signatureRef": "sig", "expiresAt": "2026-12-31T00:00:00Z"
  },
  "agentSelection": {"provider": "claude", "model": "m", "thinkingLevel": "high",
                     "customArgs": ["--verbose", "--x=1"]},
  "runtimePolicy": {"permissionMode": "auto", "repoPreparationMode": "lazy", "maxSubagents": 3,
                    "maxConcurrentSubagents": 2, "timeoutSeconds": 3600,
                    "agentTurnTimeoutSeconds": 900, "allowCommit": true, "allowPush": false,
                    "memoryMode": "none"},
  "uploadPolicy": {"artifactBucket": "b", "artifactKeyPrefix": "k/", "artifactUploadUrl": "https://h/a",
                   "observabilityUploadUrl": "https://h/o", "resumable": true,
                   "idempotencyKey": "up-1"},
  "serverLease": {"prepareLeaseSeconds": 60, "runLeaseSeconds": 600, "heartbeatSeconds": 15},
  "recovery": {"mode": "SIDE_INTERACTION", "sessionBehavior": "CANONICAL",
               "sourceDispatchId": "900000000000000000", "provider": "claude", "sessionId": "s-1",
               "checkpointDownloadUrl": "https://h/c0", "checkpointSha256": "c0",
               "checkpointSeq": 4,
               "checkpointCandidates": [{"downloadUrl": "https://h/c1", "sha256": "c1",
                                         "checkpointSeq": 5},
                                        {"downloadUrl": "https://h/c2"}],
               "checkpointUploadUrl": "https://h/up"},
  "dispatchMcpToken": "tok"
})";

// Goes from text to record to text and back to a record. The single-field checks catch a key bound
// to the wrong member, which a pure round trip could miss if reading and writing were wrong in the
// same way.
TEST(AssignmentTest, FullRoundTrip) {
  auto a = DecodeAssignment(kFullAssignment);
  // An ASSERT, because the lines below dereference the result, and a failed decode holds only an
  // error.
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->DispatchID, "900000000000000001");
  EXPECT_EQ(a->Attempt, 2);
  EXPECT_EQ(a->TaskPackageRef.RefreshURL, "https://h/refresh");
  EXPECT_EQ(a->AgentSelection.CustomArgs, (std::vector<std::string>{"--verbose", "--x=1"}));
  EXPECT_TRUE(a->RuntimePolicy.AllowCommit);
  EXPECT_EQ(a->RuntimePolicy.MemoryMode, "none");
  EXPECT_EQ(a->ServerLease.HeartbeatSeconds, 15);
  // The size must be settled before element 0 is read on the next line.
  ASSERT_EQ(a->Recovery.CheckpointCandidates.size(), 2u);
  EXPECT_EQ(a->Recovery.CheckpointCandidates[0].CheckpointSeq, 5);
  EXPECT_EQ(a->DispatchMCPToken, "tok");

  // Every key of the fixture is written back with the same value.
  const nlohmann::json written = nlohmann::json::parse(MarshalAssignment(*a));
  // Compared as parsed JSON, so key order and spacing do not count here, but a missing, extra or
  // changed key does. The exact bytes are left to IndentedFormIsStable.
  EXPECT_EQ(written, nlohmann::json::parse(kFullAssignment));
  // The second decode reads the indented form, so both written layouts are covered, one by the
  // comparison above and one by this.
  auto again = DecodeAssignment(base::json::Indent(EncodeAssignment(*a)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
}

// The stored form of an assignment, byte for byte: stored files are compared and read back in
// this form, so key order, indentation and the final newline must not drift.
constexpr const char* kFullAssignmentIndented = R"({
  "dispatchId": "900000000000000001",
  "attempt": 2,
  "idempotencyKey": "idem-1",
  "tenantId": "11",
  "workitemId": "22",
  "workType": "feature",
  "sdlcId": "sdlc-7",
  "sdlcStepId": "design",
  "agentId": "33",
  "agentVersionId": "34",
  "executorId": "44",
  "runtimeId": "rt-1",
  "taskPackageRef": {
    "packageId": "pkg-1",
    "version": "3",
    "bvkRef": "bvk://p",
    "downloadUrl": "https://h/p.zip",
    "refreshUrl": "https://h/refresh",
    "md5": "d41d8cd98f00b204e9800998ecf8427e",
    "sha256": "abc",
    "checksum": "sha256:abc",
    "checksumAlgorithm": "sha256",
    "checksumScope": "zip_archive",
    "signatureRef": "sig",
    "expiresAt": "2026-12-31T00:00:00Z"
  },
  "agentSelection": {
    "provider": "claude",
    "model": "m",
    "thinkingLevel": "high",
    "customArgs": [
      "--verbose",
      "--x=1"
    ]
  },
  "runtimePolicy": {
    "permissionMode": "auto",
    "repoPreparationMode": "lazy",
    "maxSubagents": 3,
    "maxConcurrentSubagents": 2,
    "timeoutSeconds": 3600,
    "agentTurnTimeoutSeconds": 900,
    "allowCommit": true,
    "allowPush": false,
    "memoryMode": "none"
  },
  "uploadPolicy": {
    "artifactBucket": "b",
    "artifactKeyPrefix": "k/",
    "artifactUploadUrl": "https://h/a",
    "observabilityUploadUrl": "https://h/o",
    "resumable": true,
    "idempotencyKey": "up-1"
  },
  "serverLease": {
    "prepareLeaseSeconds": 60,
    "runLeaseSeconds": 600,
    "heartbeatSeconds": 15
  },
  "recovery": {
    "mode": "SIDE_INTERACTION",
    "sessionBehavior": "CANONICAL",
    "sourceDispatchId": "900000000000000000",
    "provider": "claude",
    "sessionId": "s-1",
    "checkpointDownloadUrl": "https://h/c0",
    "checkpointSha256": "c0",
    "checkpointSeq": 4,
    "checkpointCandidates": [
      {
        "downloadUrl": "https://h/c1",
        "sha256": "c1",
        "checkpointSeq": 5
      },
      {
        "downloadUrl": "https://h/c2"
      }
    ],
    "checkpointUploadUrl": "https://h/up"
  },
  "dispatchMcpToken": "tok"
}
)";

// Compares raw bytes, so swapping two keys fails here although FullRoundTrip would still pass. The
// expected literal closes on a line of its own, which makes the final newline part of the
// comparison.
TEST(AssignmentTest, IndentedFormIsStable) {
  auto a = DecodeAssignment(kFullAssignment);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(base::json::Indent(EncodeAssignment(*a)), kFullAssignmentIndented);
}

// The streamed text is the indented document's, whatever the strings hold and however large
// they are, and it comes in pieces: a long token is passed on from the record, never copied.
TEST(AssignmentTest, StreamedTextEqualsTheIndentedDocument) {
  const DispatchAssignment full = *DecodeAssignment(kFullAssignment);
  // The large cases are sized from the writer's own piece length, so they still cross piece
  // boundaries if that constant changes.
  const size_t piece = base::json::IndentWriter::kSinkPiece;
  struct Case {
    const char* Name;
    std::function<void(DispatchAssignment&)> Edit;
  };
  // Each case edits a copy of the full record. The expected text is whatever Indent produces for
  // the same record, so these cases demand that the two writers agree and do not themselves fix
  // how a character is escaped.
  const Case cases[] = {
      {"full", [](DispatchAssignment&) {}},
      {"empty", [](DispatchAssignment& a) { a = DispatchAssignment{}; }},
      {"escapes",
       [](DispatchAssignment& a) {
         // Mixes characters JSON must escape (quote, backslash, control characters) with <, > and
         // &, which JSON allows unescaped, so both writers must make the same choice for them.
         a.DispatchMCPToken = "quote\" back\\slash <html> & \b\f\n\r\t";
         a.AgentSelection.CustomArgs = {"", "--x=\"y\""};
       }},
      {"control characters",
       [](DispatchAssignment& a) {
         // The length is given because the text begins with a NUL byte; built from the bare
         // literal, the string would be empty.
         a.TaskPackageRef.SignatureRef = std::string("\x00\x01\x1f\x7f", 4);
       }},
      {"non-ASCII",
       [](DispatchAssignment& a) {
         // Covers UTF-8 sequences of two, three and four bytes, and the separators U+2028 and
         // U+2029, which some JSON writers escape.
         a.Recovery.SessionID = "caf\u00e9 \u65e5\u672c \U0001F600 \u2028\u2029";
         // Invalid UTF-8 of two kinds: the bytes ff and fe, which never occur in UTF-8, and a
         // three-byte sequence cut off after its second byte at the end of the string.
         a.Recovery.Mode = "\xff\xfe broken \xe2\x82";
       }},
      {"large token",
       [&](DispatchAssignment& a) { a.DispatchMCPToken.assign(3 * piece + 7, 'z'); }},
      {"large escaped text across pieces",
       [&](DispatchAssignment& a) {
         // Unlike the plain run of z above, this text has something to escape every few bytes, so
         // it cannot go out as one untouched block. It grows to at least two pieces before
         // escaping lengthens it further.
         std::string s;
         while (s.size() < 2 * piece) s += "ab<\u00e9\n";
         a.TaskPackageRef.DownloadURL = s;
       }},
      {"many candidates",
       [](DispatchAssignment& a) {
         // Varies which optional keys appear, in a pattern that repeats every six entries: i = 1
         // has no sha256 but a checkpointSeq of 1, i = 2 has both, and i = 3 has neither. The
         // entries follow the two candidates already in the full record.
         for (int64_t i = 0; i < 5000; ++i) {
           a.Recovery.CheckpointCandidates.push_back(
               {"https://h/c/" + std::to_string(i), i % 2 ? "" : "sha", i % 3});
         }
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one edit does not leak into the next.
    DispatchAssignment a = full;
    c.Edit(a);
    std::string streamed;
    size_t pieces = 0;
    // The sink returns true to ask for more. The view is appended at once and not kept after the
    // call.
    ASSERT_TRUE(WriteAssignmentText(a, [&](std::string_view p) {
      ++pieces;
      // A piece that starts at the token's own buffer is the record's string handed over directly,
      // and may be of any length. If the writer copied the large token first, the address would
      // differ and the whole token would break the limit below.
      if (p.data() != a.DispatchMCPToken.data()) {
        // A buffered piece may run past the nominal size by at most 15 bytes.
        EXPECT_LT(p.size(), piece + 16) << c.Name;
      }
      streamed += p;
      return true;
    })) << c.Name;
    EXPECT_EQ(streamed, base::json::Indent(EncodeAssignment(a))) << c.Name;
    // Short documents may arrive in a single call, so more than one piece is required only when
    // the text cannot fit in one.
    if (streamed.size() > piece) {
      EXPECT_GT(pieces, 1u) << c.Name;
    }
  }

  // A sink that refuses ends the writing.
  int calls = 0;
  // The first call already refuses, so the result must be false with exactly one call made: no
  // retry, and no later flush of the remaining text.
  EXPECT_FALSE(WriteAssignmentText(full, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// Writes a default record to tell the two kinds of field apart: those written even when empty, and
// those left out. Moving a field from one kind to the other changes the written form and fails
// here.
TEST(AssignmentTest, KeysAlwaysWrittenAndOnlyWhenSet) {
  const nlohmann::json w = nlohmann::json::parse(MarshalAssignment(DispatchAssignment{}));
  for (const char* k :
       {"dispatchId", "attempt", "idempotencyKey", "tenantId", "workitemId", "workType", "sdlcId",
        "sdlcStepId", "agentId", "agentVersionId", "executorId", "runtimeId", "taskPackageRef",
        "agentSelection", "runtimePolicy", "uploadPolicy", "serverLease", "recovery"}) {
    EXPECT_TRUE(w.contains(k)) << k;
  }
  // The token is the one top-level key left out when empty.
  EXPECT_FALSE(w.contains("dispatchMcpToken"));
  EXPECT_EQ(w["attempt"], 0);
  // An empty recovery is written as {}, so the key stays but all of its fields are left out when
  // unset.
  EXPECT_EQ(w["recovery"], nlohmann::json::object());
  // An empty argument list is written as null, not as [].
  EXPECT_TRUE(w["agentSelection"]["customArgs"].is_null());
  EXPECT_EQ(w["agentSelection"]["provider"], "");
  // Nested records mix both kinds: an empty refreshUrl is dropped while an empty expiresAt stays,
  // and memoryMode is dropped while a false allowPush or a zero lease is still written.
  EXPECT_FALSE(w["taskPackageRef"].contains("refreshUrl"));
  EXPECT_TRUE(w["taskPackageRef"].contains("expiresAt"));
  EXPECT_FALSE(w["runtimePolicy"].contains("memoryMode"));
  EXPECT_EQ(w["runtimePolicy"]["allowPush"], false);
  EXPECT_EQ(w["serverLease"]["runLeaseSeconds"], 0);

  // Key order follows the record.
  const std::string compact = MarshalAssignment(DispatchAssignment{});
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  // It works on the text because a parsed nlohmann::json object sorts its keys and would hide the
  // order.
  EXPECT_EQ(compact.rfind(R"({"dispatchId":"","attempt":0,"idempotencyKey":"")", 0), 0u) << compact;

  DispatchAssignment a;
  // A candidate with an empty digest and sequence 0 keeps only its downloadUrl. Comparing the
  // whole recovery object also shows that no other recovery key appears beside the list.
  a.Recovery.CheckpointCandidates.push_back({"https://h/c", "", 0});
  const nlohmann::json c = nlohmann::json::parse(MarshalAssignment(a));
  EXPECT_EQ(c["recovery"],
            nlohmann::json::parse(R"({"checkpointCandidates":[{"downloadUrl":"https://h/c"}]})"));
}

// Covers input that does not match the record exactly: absent objects, keys the record does not
// have, keys in another case, and nulls. All of it decodes without error.
TEST(AssignmentTest, MissingRecoveryAndUnknownKeys) {
  auto a = DecodeAssignment(
      R"({"dispatchId":"1","attempt":1,"futureField":{"x":[1,2]},"Tenantid":"5"})");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // A missing object decodes to the default record, and the check two lines down shows it is still
  // written back as an empty object.
  EXPECT_EQ(a->Recovery, RecoveryPolicy{});
  EXPECT_EQ(a->TenantID, "5");  // matched ignoring case
  EXPECT_NE(MarshalAssignment(*a).find(R"("recovery":{})"), std::string::npos);

  // An exact match wins over a case-insensitive one.
  auto b = DecodeAssignment(R"({"DISPATCHID":"x","dispatchId":"y"})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->DispatchID, "y");

  // null leaves a field empty.
  auto n = DecodeAssignment(
      R"({"dispatchId":null,"recovery":null,"agentSelection":{"customArgs":null}})");
  // null is accepted for a string, an object and a list alike, where another wrong type would be
  // an error.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->DispatchID, "");
}

// Fixes the full error text, including the dotted path to the field. List elements add no index to
// the path, so a bad value inside a candidate is reported as
// recovery.checkpointCandidates.checkpointSeq.
TEST(AssignmentTest, DecodeErrorsNameTheField) {
  struct Case {
    const char* Json;
    const char* Want;
  };
  // The number itself is quoted only when an integer field gets one it cannot hold, such as 1.5 or
  // 9223372036854775808, which is one above the int64 maximum. Where an input has two faults, the
  // one earlier in the record is reported, not the one earlier in the text: resumable comes first
  // in its input, yet artifactBucket is named.
  const Case cases[] = {
      {R"({"dispatchId": 900000000000000001})",
       R"(decode assignment: cannot unmarshal number into field "dispatchId" of type string)"},
      {R"({"tenantId": 11})",
       R"(decode assignment: cannot unmarshal number into field "tenantId" of type string)"},
      {R"({"attempt": "2"})",
       R"(decode assignment: cannot unmarshal string into field "attempt" of type int64)"},
      {R"({"attempt": 1.5})",
       R"(decode assignment: cannot unmarshal number 1.5 into field "attempt" of type int64)"},
      {R"({"attempt": 9223372036854775808})",
       R"(decode assignment: cannot unmarshal number 9223372036854775808 into field "attempt" of type int64)"},
      {R"({"recovery": {"sourceDispatchId": 5}})",
       R"(decode assignment: cannot unmarshal number into field "recovery.sourceDispatchId" of type string)"},
      {R"({"recovery": []})",
       R"(decode assignment: cannot unmarshal array into field "recovery" of type object)"},
      {R"({"recovery": {"checkpointCandidates": [{"checkpointSeq": "1"}]}})",
       R"(decode assignment: cannot unmarshal string into field "recovery.checkpointCandidates.checkpointSeq" of type int64)"},
      {R"({"agentSelection": {"customArgs": ["a", 1]}})",
       R"(decode assignment: cannot unmarshal number into field "agentSelection.customArgs" of type string)"},
      {R"({"runtimePolicy": {"allowPush": "yes"}})",
       R"(decode assignment: cannot unmarshal string into field "runtimePolicy.allowPush" of type bool)"},
      {R"({"taskPackageRef": {"expiresAt": 1}})",
       R"(decode assignment: cannot unmarshal number into field "taskPackageRef.expiresAt" of type string)"},
      {R"({"uploadPolicy": {"resumable": 1, "artifactBucket": 2}})",
       R"(decode assignment: cannot unmarshal number into field "uploadPolicy.artifactBucket" of type string)"},
      {R"({"serverLease": {"heartbeatSeconds": "5"}})",
       R"(decode assignment: cannot unmarshal string into field "serverLease.heartbeatSeconds" of type int64)"},
      {R"({"runtimePolicy": {"memoryMode": 1, "maxSubagents": 1.5}})",
       R"(decode assignment: cannot unmarshal number 1.5 into field "runtimePolicy.maxSubagents" of type int64)"},
      {R"({"dispatchMcpToken": 1, "recovery": {"checkpointUploadUrl": 2}})",
       R"(decode assignment: cannot unmarshal number into field "recovery.checkpointUploadUrl" of type string)"},
      {R"({"dispatchMcpToken": 1})",
       R"(decode assignment: cannot unmarshal number into field "dispatchMcpToken" of type string)"},
      {R"([1,2])", "decode assignment: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    auto a = DecodeAssignment(c.Json);
    ASSERT_FALSE(a.has_value()) << c.Json;
    EXPECT_EQ(a.error().Message(), c.Want);
  }
  // Text that is not one complete JSON value: nothing at all, an unclosed object, extra text after
  // the object, and an invalid byte. Only the prefix is compared, which leaves the parser's own
  // wording free to change.
  for (const char* bad : {"", "{", "{\"dispatchId\":\"1\"} x", "\xff"}) {
    auto a = DecodeAssignment(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().Message().rfind("decode assignment: ", 0), 0u);
  }
}

// Walks through the three sources in turn: nothing set gives an empty list, the single checkpoint
// fields alone give one candidate, and an explicit list is returned as it is.
TEST(AssignmentTest, CheckpointCandidateList) {
  RecoveryPolicy p;
  EXPECT_TRUE(CheckpointCandidateList(p).empty());
  p.CheckpointDownloadURL = "https://h/one";
  p.CheckpointSHA256 = "d1";
  p.CheckpointSeq = 7;
  EXPECT_EQ(CheckpointCandidateList(p),
            (std::vector<CheckpointCandidate>{{"https://h/one", "d1", 7}}));
  // The single fields set above are still in place, so this shows that the explicit list replaces
  // them and they are not added to it.
  p.CheckpointCandidates = {{"https://h/a", "", 0}, {"https://h/b", "x", 2}};
  EXPECT_EQ(CheckpointCandidateList(p), p.CheckpointCandidates);
}

}  // namespace
}  // namespace qv::task::dispatch
