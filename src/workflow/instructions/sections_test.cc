/*
 * Checks the section writers one at a time by comparing the text they append with expected
 * Markdown. Each test starts from a common input, fills in the context fields its section reads,
 * and renders through a helper that supplies an empty string. Expected text is exact where
 * spacing, order or escaping matters, and a prefix, suffix or fragment elsewhere. Many cases cover
 * absent, blank or malformed input, where a writer may add nothing or fall back to a default.
 */
#include "workflow/instructions/sections.h"

#include <gtest/gtest.h>

namespace qv::workflow::instructions {
namespace {

// A fresh copy for each test, so changes do not leak between them. Endpoint and token are both
// set, which makes the API available, and the endpoint ends in a slash to exercise trimming.
// Context fields stay empty until a test fills them.
PromptInput Base() {
  PromptInput in;
  in.Assignment.DispatchID = "77";
  in.Assignment.WorkitemID = "5";
  in.PackageDir = "/w/package";
  in.BootstrapDir = "/w/bootstrap";
  in.WorkspaceDir = "/w/workspace";
  in.ContextDir = "/w/context";
  in.ArtifactsOutputDir = "/w/artifacts/output";
  in.ResultDir = "/w/result";
  in.RuntimeAPIEndpoint = "http://127.0.0.1:9/";
  in.DispatchToken = "tok";
  return in;
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Starts from an empty string, so the result holds one section alone and an empty result proves
// that the writer appended nothing.
template <class F>
std::string Write(F f, const PromptInput& in) {
  std::string out;
  f(out, in);
  return out;
}

TEST(SharedSectionsTest, ListsInByteOrderUnderTheContextDir) {
  PromptInput in = Base();
  EXPECT_EQ(Write(WriteRequirementDocuments, in), "");
  EXPECT_EQ(Write(WriteApprovedMemoryFiles, in), "");
  // The names are given out of order on purpose. In byte order `a.md` precedes `api/spec.md`
  // because `.` (0x2E) sorts below `p` (0x70), and `b.md` comes last; the subdirectory plays no
  // special part.
  in.Context.RequirementDocuments = {{"b.md", "x"}, {"api/spec.md", "y"}, {"a.md", "z"}};
  in.Context.Memory = {{"z.md", "1"}, {"a.md", "2"}};
  const std::string req = Write(WriteRequirementDocuments, in);
  EXPECT_TRUE(req.starts_with("\n## Requirement Documents\n\n")) << req;
  EXPECT_TRUE(req.ends_with(
      "\n\n- `/w/context/requirements/a.md`\n- `/w/context/requirements/api/spec.md`\n"
      "- `/w/context/requirements/b.md`\n\n"))
      << req;
  EXPECT_EQ(Write(WriteApprovedMemoryFiles, in),
            "Approved memories \u2014 read before acting: `/w/context/memory/a.md`, "
            "`/w/context/memory/z.md`.\n");

  // U+3000 is an ideographic space, so trimming that knew just ASCII white space would take this
  // text for real content.
  in.Context.InteractionContextMarkdown = " \n\u3000\t";
  EXPECT_EQ(Write(WriteTransferredSideConversation, in), "");
  EXPECT_EQ(Write(WriteCommentReworkReference, in), "");
  in.Context.InteractionContextMarkdown = "talk";
  EXPECT_TRUE(Has(Write(WriteTransferredSideConversation, in),
                  "Read `/w/context/interaction-context.md` before executing"));
}

// Both calls append to the same string, which shows that each result ends in exactly one newline.
// The first input is blank once the no-break and em spaces are trimmed, so it yields the
// placeholder.
TEST(SharedSectionsTest, TrimmedSection) {
  std::string out;
  WriteTrimmedSection(out, " \u00a0\n\u2003 ");
  WriteTrimmedSection(out, "\n  brief  \n");
  EXPECT_EQ(out, "(not provided)\nbrief\n");
}

TEST(PackageSectionsTest, SDLCPlan) {
  PromptInput in = Base();
  // No plan text at all gives a single required `root` step, whereas a plan that parses but lists
  // no steps, as set next, writes nothing.
  EXPECT_EQ(Write(WriteSDLCPlan, in),
            "## SDLC Plan\n\nThe runtime gate tracks these package-declared steps. Complete them "
            "in order and report each step independently.\n\n1. `root` - Root dispatch "
            "(required)\n\n");
  in.Context.SDLCJSON = R"({"steps":[]})";
  EXPECT_EQ(Write(WriteSDLCPlan, in), "");
  // The first step has no name or `required` flag, so its id serves as the name and it counts as
  // optional. Its instruction loses the outer spaces but keeps the inner line break.
  in.Context.SDLCJSON = R"({"steps":[{"id":"build","instruction":"  line one\nline two  "},)"
                        R"({"id":"ship","name":"Ship it","required":true}],)"
                        R"("outputContract":{"taskSpecificSuccessArtifacts":["a.md","b.md"]}})";
  const std::string plan = Write(WriteSDLCPlan, in);
  EXPECT_TRUE(Has(plan,
                  "1. `build` - build (optional)\n   Instruction: line one\nline two\n"
                  "2. `ship` - Ship it (required)\n\nRequired success artifacts:\n- `a.md`\n"
                  "- `b.md`\n\n"))
      << plan;
}

TEST(PackageSectionsTest, MCPPlanAndPersistentMemory) {
  PromptInput in = Base();
  // Covers each form of the suffix: a `url` gives remote, a `command` gives local, and neither
  // gives the bare name. The entry without a name is dropped, and the unknown `extra` key does no
  // harm.
  in.Context.SkillsJSON =
      R"({"mcpServers":[{"name":"db","requiredFor":["review","deploy"],"url":"https://x"},)"
      R"({"name":"git","command":"git-mcp"},{"name":"plain"},{"url":"nameless"},)"
      R"({"name":"QuorVantel","command":"q","extra":{"x":1}}]})";
  const std::string plan = Write(WriteMCPPlan, in);
  EXPECT_TRUE(Has(plan,
                  "\n\n- `db` for review, deploy (remote)\n- `git` (local)\n- `plain`\n"
                  "- `QuorVantel` (local)\n\n"))
      << plan;
  EXPECT_TRUE(plan.starts_with("## Package MCP Servers\n\n"));

  // The guidance appears for an empty mode and for `platform`, and disappears for `none` and
  // `provider-local`. Upper-case `NONE` still gets it, so case matters to this section.
  for (const auto& [mode, want] :
       std::vector<std::pair<std::string, bool>>{{"", true},
                                                 {"platform", true},
                                                 {"NONE", true},
                                                 {"none", false},
                                                 {"provider-local", false}}) {
    in.Assignment.RuntimePolicy.MemoryMode = mode;
    const std::string mem = Write(WritePersistentMemoryGuidance, in);
    EXPECT_EQ(mem.starts_with("## Persistent Memory\n\n- "), want) << mode;
    if (want) {
      EXPECT_TRUE(mem.ends_with(".\n\n")) << mem;
    }
  }
  // The loop ended in `provider-local`, which suppresses the section by itself. Resetting the mode
  // makes the missing server declaration the sole reason for the empty result.
  in.Assignment.RuntimePolicy.MemoryMode = "";
  in.Context.SkillsJSON = R"({"mcpServers":[{"name":"other"}]})";
  EXPECT_EQ(Write(WritePersistentMemoryGuidance, in), "");
  // `requiredFor` is a string here instead of a list. That one wrong type fails the decode of the
  // whole document, so the server counts as undeclared and the plan is empty.
  in.Context.SkillsJSON = R"({"mcpServers":[{"name":"quorvantel","requiredFor":"x"}]})";
  EXPECT_FALSE(PackageDeclaresMCP("quorvantel", in));  // does not decode
  EXPECT_EQ(Write(WriteMCPPlan, in), "");
}

TEST(PackageSectionsTest, LazyCheckout) {
  PromptInput in = Base();
  // Two trailing slashes, to show that all of them are removed and not just the last.
  in.RuntimeAPIEndpoint = "http://127.0.0.1:9//";
  in.Assignment.RuntimePolicy.RepoPreparationMode = "lazy";
  // `api` has no mode and takes `lazy` from the policy, while the second entry states it. `eager`,
  // the upper-case `LAZY` and the entry without a name are left out. In the expected bodies keys
  // are in alphabetical order, a missing ref is omitted, and `<`, `&` and `>` appear as Unicode
  // escapes.
  in.Context.ReposJSON =
      R"({"repos":[{"name":"api","ref":"main"},{"name":"<web&>","mode":"lazy"},)"
      R"({"name":"eager","mode":"eager"},{"name":"caps","mode":"LAZY"},{"ref":"x"}]})";
  const std::string lazy = Write(WriteLazyRepoCheckout, in);
  EXPECT_EQ(lazy,
            "## Lazy Repository Checkout\n\n"
            "POST `http://127.0.0.1:9/dispatches/77/repo-checkout` with the runtime "
            "Authorization header before using a lazy repository. Use the returned absolute "
            "path.\n\n"
            "- `{\"checkout\":{\"mode\":\"clone\",\"ref\":\"main\"},\"repoId\":\"api\"}`\n"
            "- `{\"checkout\":{\"mode\":\"clone\"},\"repoId\":\"\\u003cweb\\u0026\\u003e\"}`\n"
            "If the active SDLC step explicitly requires a worktree branch, send mode "
            "`worktree` and its exact configured `branch`; the runtime never invents that "
            "branch.\n\n");
  // Without a token the checkout request cannot be authorised, so the section vanishes even though
  // lazy repositories remain.
  in.DispatchToken = "";
  EXPECT_EQ(Write(WriteLazyRepoCheckout, in), "");
}

TEST(PackageSectionsTest, DirectHandoffAndStatusCatalog) {
  PromptInput in = Base();
  EXPECT_EQ(Write(WriteDirectHandoffRevisionPlan, in), "");
  in.Context.Manifest.SourceDispatchID = "60";
  // A source dispatch is now named, but this repository has no base commit to start a range from,
  // so the section states that there is no code-delivery revision.
  in.Repos.push_back({.Name = "api", .Ref = "bbb"});  // no delivery base commit
  const std::string none = Write(WriteDirectHandoffRevisionPlan, in);
  EXPECT_TRUE(Has(none,
                  "guess a newer version.\n\n- The direct predecessor contains no code-delivery "
                  "revision for the prepared repositories.\n\nFor implementation"))
      << none;
  // With a base commit the range runs from `aaa` to the prepared ref `bbb`, and that same ref is
  // the required source HEAD.
  in.Repos.push_back(
      {.Name = "web", .Ref = "bbb", .DeliveryBaseCommit = "aaa", .DeliveryBranch = "feat"});
  EXPECT_TRUE(Has(Write(WriteDirectHandoffRevisionPlan, in),
                  "- `web`\n  - Source delivery branch: `feat`\n  - Authoritative review range: "
                  "`aaa...bbb`\n  - Required source HEAD: `bbb`\n\n"));

  in.Context.WorkitemStatusJSON = " \n\t";
  EXPECT_EQ(Write(WriteWorkitemStatusCatalog, in), "");
  // The surrounding newlines are trimmed before the JSON goes into the fence; otherwise blank
  // lines would appear inside it.
  in.Context.WorkitemStatusJSON = "\n[{\"code\":\"DONE\"}]\n";
  EXPECT_TRUE(Write(WriteWorkitemStatusCatalog, in)
                  .starts_with("## Workitem Status Catalog\n\nSource: "
                               "`/w/package/workitem-status.json`\n\n```json\n"
                               "[{\"code\":\"DONE\"}]\n```\n\n- "));
}

TEST(BootstrapSectionsTest, InstructionSummary) {
  // Exactly the limit of 96 code points, used to probe both sides of it. With 95 letters the full
  // stop makes 96 and the sentence is kept whole; with 96 letters it makes 97, so the text is cut
  // and gains an ellipsis.
  const std::string a96(96, 'a');
  // The third case shows an ideographic full stop ending the summary although an ASCII one comes
  // earlier. The last two show that length is not counted in bytes: each invalid byte counts as
  // one, and `é` takes two bytes but one place, leaving room for 95 more letters.
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", ""},
      {" \n\u3000 ", ""},
      {"Do this. Then \u5b8c\u6210\u3002 more", "Do this. Then \u5b8c\u6210\u3002"},
      {"First line\nsecond. line two. x", "First line second."},
      {"No separator here", "No separator here"},
      {"Ends with a dot.", "Ends with a dot."},
      {std::string(200, 'b'), std::string(96, 'b') + "\u2026"},
      {a96, a96},
      {a96.substr(1) + ". tail", a96.substr(1) + "."},  // the kept full stop makes 96
      {a96 + ". tail", a96 + "\u2026"},
      {std::string(97, 'c') + ". tail", std::string(96, 'c') + "\u2026"},
      {std::string(120, '\xe4'), std::string(96, '\xe4') + "\u2026"},  // invalid bytes count one
      {"\u00e9" + std::string(96, 'x'), "\u00e9" + std::string(95, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstructionSummary(c.In), c.Want) << c.In;
}

TEST(BootstrapSectionsTest, Overview) {
  PromptInput in = Base();
  EXPECT_EQ(Write(WriteSDLCOverview, in), "1. Root dispatch\n");
  // Malformed JSON is told apart from no JSON: the empty plan above yields the root step, this one
  // a general sentence.
  in.Context.SDLCJSON = "{not json";
  EXPECT_EQ(Write(WriteSDLCOverview, in), "- The package defines a single active step.\n");
  // Step `a` shows just the first sentence of its instruction. Step `b` has a blank instruction,
  // so the dash is omitted, and its id stands in for the missing name.
  in.Context.SDLCJSON = R"({"steps":[{"id":"a","name":"Plan","instruction":"Read it. Then go."},)"
                        R"({"id":"b","instruction":"  "}]})";
  EXPECT_EQ(Write(WriteSDLCOverview, in), "1. Plan \u2014 Read it.\n2. b\n");
}

TEST(StepSectionsTest, RequirementHash) {
  PromptInput in = Base();
  // The hashed input is nine bytes: `a.md`, a NUL, `abc` and a NUL. The fixed digest pins that
  // layout, so a changed separator or order fails here.
  in.Context.RequirementDocuments = {{"a.md", "abc"}};
  EXPECT_EQ(RequirementDocumentsHash(in),
            "cbf2fc4effc9d8354e1add1482a2d564c8d8f5b14f81d63d82b03a26201fb23e");
  // Given in reverse order, yet the digest is taken with `a.md` first, so the order in which
  // documents arrive cannot change the hash.
  in.Context.RequirementDocuments = {{"b.md", "abc"}, {"a.md", "abc"}};
  EXPECT_EQ(RequirementDocumentsHash(in),
            "c76ee4da25b5bde8cb213943f52b8d44dde062ecb092625f61afe79c52a3d968");
  EXPECT_TRUE(
      Has(Write(WriteRequirementReference, in),
          "- requirementsHash: `sha256:c76ee4da25b5bde8cb213943f52b8d44dde062ecb092625f61afe"
          "79c52a3d968`\n"));
}

}  // namespace
}  // namespace qv::workflow::instructions
