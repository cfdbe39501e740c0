// The managed blocks of a per-task codex "config.toml", as text transforms.
//
// The daemon imposes its sandbox, multi-agent and memory choices on its copy of the user's codex
// configuration by writing blocks of TOML lines between a BEGIN and an END comment line marked
// "quorvantel-managed". The text is never parsed as TOML: blocks are found, removed and
// regenerated, and the user's conflicting lines are dropped, line by line, so that applying the
// transforms twice gives the same text as applying them once.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::task::execenv {

// The sandbox block: BEGIN line, sandbox_mode = "<mode>", for "workspace-write" the network
// access line, END line; every line ends with a line feed.
std::string RenderQuorVantelManagedBlock(std::string_view sandbox_mode, bool network_access);
// The multi-agent, memory-feature and memory-config blocks. The in-table form is for insertion
// inside an existing "[features]" / "[memories]" table; the root form uses dotted keys.
std::string RenderQuorVantelMultiAgentBlock(bool in_table);
std::string RenderQuorVantelMemoryFeatureBlock(bool in_table);
std::string RenderQuorVantelMemoryConfigBlock(bool in_table);

// Removes every block that starts at a line beginning with `begin` and reaches the next line
// beginning with `end`, together with the line feeds that follow it.
std::string RemoveManagedBlocks(std::string_view text, std::string_view begin,
                                std::string_view end);
// True when the text holds at least one complete sandbox block.
bool HasSandboxBlock(std::string_view text);
std::string RemoveSandboxBlocks(std::string_view text);
std::string RemoveMultiAgentBlocks(std::string_view text);
std::string RemoveMemoryFeatureBlocks(std::string_view text);
std::string RemoveMemoryConfigBlocks(std::string_view text);

// Replaces every sandbox block by one new block at the top of the text.
std::string UpsertQuorVantelManagedBlock(std::string_view text, std::string_view sandbox_mode,
                                         bool network_access);

// Drops the whole "[sandbox_workspace_write]" table (header included) and every line starting
// with "sandbox_mode", in any table.
std::string StripLegacySandboxDirectives(std::string_view text);
// Drops features.multi_agent at the root and multi_agent inside "[features]".
std::string StripUserMultiAgentDirectives(std::string_view text);
// Drops the user's memory switches: features.memories, memories.generate_memories and
// memories.use_memories at the root, memories inside "[features]", generate_memories and
// use_memories inside "[memories]".
std::string StripUserMemoryDirectives(std::string_view text);

// True when some line is a "[features]" / "[memories]" table header.
bool HasRootFeaturesTable(std::string_view text);
bool HasRootMemoriesTable(std::string_view text);

// Inserts the block's lines right after the first "[features]" header; the rest of the text is
// kept as it is, blank lines included.
std::string InjectManagedBlockIntoFeaturesTable(std::string_view text, std::string_view block);
// Inserts the in-table memory blocks right after the first "[features]" / "[memories]" header,
// dropping blank lines that directly followed the header (while more than one line remains).
// Without such a header the text is returned unchanged.
std::string InjectMemoryFeatureBlockIntoFeaturesTable(std::string_view text);
std::string InjectMemoryConfigBlockIntoMemoriesTable(std::string_view text);

// Removes every "[[skills.config]]" table. A text that then holds only white space becomes
// empty; any other result ends with exactly one line feed. Text without such a table is
// returned unchanged.
std::string StripSkillsConfigEntries(std::string_view text);

// Line predicates, applied to a line with or without surrounding white space.
bool IsFeaturesHeader(std::string_view line);
bool IsMemoriesHeader(std::string_view line);

}  // namespace qv::task::execenv
