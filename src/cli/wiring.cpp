// Where the commands reach the planner and the dictionary's byte split.
#include "cli.hpp"

#include <cstdlib>

#include "dict_index/dict_index.hpp"
#include "estimate.hpp"

namespace quorvale::cli {

namespace {

// The command's context: its signals stop the plan, and the command runs
// detached already, so the trial builds' offline steps run in place.
BuildContext context() { return BuildContext(stop_probe(), on_this_thread); }

PlanSummary summary(const estimate::Plan& plan) {
  const estimate::Estimate& best = plan.estimates.at(0);
  return PlanSummary{plan.text(), plan.needs, best.kind, best.block};
}

}  // namespace

const Planner& planner() {
  static const Planner p{
      [](std::span<const std::string_view> keys, const Needs& needs, const Objective& objective) {
        return summary(estimate::plan_for(keys, needs, objective, context()));
      },
      [](const std::string& path, const Needs& needs, const Objective& objective, const std::string& name) {
        return summary(estimate::plan_file(path, needs, objective, context(), estimate::RUN_BUDGET,
                                           estimate::MAX_KEY, name));
      },
      [](KeySource& keys, const Needs& needs, const Objective& objective) {
        // Keys that arrive once lie beside no file: their runs go where
        // scratch files of a command without an output go.
        const char* tmp = std::getenv("TMPDIR");
        const std::string dir = tmp && *tmp ? tmp : "/tmp";
        output::Scratch scratch(dir + (dir.back() == '/' ? "" : "/") + "quorvale-plan");
        return summary(estimate::plan_keys(keys, scratch, needs, objective, context()));
      },
      [](File keys, output::Scratch& scratch, const Needs& needs, const Objective& objective, const std::string& name) {
        return summary(estimate::plan_file(std::move(keys), scratch, name, needs, objective, context()));
      },
  };
  return p;
}

DictSections dict_sections(blob::SharedBytes bytes, const Pause& pause) {
  const DictIndex index = DictIndex::from_shared(std::move(bytes), true, pause);
  const dict_index::Sections s = index.sections();
  DictSections split;
  split.keys = index.len();
  for (std::size_t i = 0; i < split.bytes.size(); ++i) split.bytes[i] = s[i];
  split.restarts = s[dict_index::Sections::RESTARTS];
  split.entries = s[dict_index::Sections::ENTRIES];
  split.wide = s[dict_index::Sections::WIDE];
  return split;
}

}  // namespace quorvale::cli
