#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "flow/execution.h"

namespace orvane::flow {

// A named step. `Process` reports only by marking the execution; leaving it
// unmarked means the stage passed.
template <typename Req>
struct Stage {
  std::string Name;
  std::function<void(const base::Context& ctx, Execution<Req>* exec)> Process;
};

// An ordered list of stages and an optional final function that builds a
// request's data from its store after the last stage. Built once, read-only
// while a runner runs it.
template <typename Req, typename Data>
class StageFlow {
 public:
  using FinalFunc = std::function<Data(const base::Context& ctx, Execution<Req>* exec)>;

  StageFlow& AddStage(Stage<Req> stage) {
    stages.push_back(std::move(stage));
    return *this;
  }
  StageFlow& WithFinal(FinalFunc fn) {
    final = std::move(fn);
    return *this;
  }
  std::vector<std::string> GetStageNames() const {
    std::vector<std::string> names;
    names.reserve(stages.size());
    for (const auto& s : stages) names.push_back(s.Name);
    return names;
  }

  const std::vector<Stage<Req>>& Stages() const { return stages; }
  const FinalFunc& Final() const { return final; }

 private:
  std::vector<Stage<Req>> stages;
  FinalFunc final;
};

template <typename Req, typename Data>
StageFlow<Req, Data> NewStageFlow() {
  return StageFlow<Req, Data>();
}

}  // namespace orvane::flow
