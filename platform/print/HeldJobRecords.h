// What a client run keeps to itself about the jobs it holds at the print system until their
// documents are whole. Every local user may read a job's attributes, the mark among them, while the
// print system keeps the job's owner from all but the owner: so the mark is a random token and
// tells nothing, and the token names a record in a folder of this account's own (mode 0700) that
// holds what a later start needs to clean up after a run that died: the program and the run that
// holds the job, the job's printer and its owner.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/system/ProcessRun.h"

namespace platform {

struct HeldJobRecord {
  std::string program;
  ProcessRun run;
  std::string printer;
  std::string owner;
};

class HeldJobRecords {
 public:
  // Records of the runs of `program` (and, to read, of any program) in `directory`; the folder is
  // made at the first record.
  HeldJobRecords(std::string directory, std::string program)
      : m_directory(std::move(directory)), m_program(std::move(program)) {}

  // The folder beside this user's settings store: $QV_REGISTRY_DIR/held-jobs when that is set,
  // else held-jobs beside user.db ($XDG_DATA_HOME/quorvane or ~/.local/share/quorvane).
  static std::string DefaultDirectory();
  // Whether `mark` has the form of the tokens that Add hands out.
  static bool IsToken(std::string_view mark);

  const std::string& Directory() const { return m_directory; }

  // Records a job of this run of `owner` on `printer` before the job is created. The token to mark
  // the job with; empty when no record could be written, with the path and the cause in `error`.
  std::string Add(const std::string& printer, const std::string& owner, std::string& error) const;
  // Forgets the record of `token` (its job was let go, or has ended).
  void Remove(std::string_view token) const;
  // The record that `token` names, of whichever program.
  std::optional<HeldJobRecord> Find(std::string_view token) const;
  // Removes the records of runs that have ended, except those of `kept`: their jobs are gone or no
  // longer held by the run.
  void RemoveEndedExcept(const std::set<std::string>& kept) const;

 private:
  // The folder, made when missing; false (`error` set) when it cannot be had or is not this
  // account's alone.
  bool Prepare(std::string& error) const;

  const std::string m_directory;
  const std::string m_program;
};

}  // namespace platform
