#include "opawasm/builtins/impls/graph.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/value_order.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::graph {
namespace {

// A depth-first walk with its own stack (paths may be as long as the graph
// has nodes). The nodes on the current path are counted by name: only
// string nodes can be keys of the graph, so only they are ever on a path
// with neighbours after them.
class Walker {
 public:
  explicit Walker(const nlohmann::json& graph) : graph_(graph) {}

  // Walks every path below the start node `from`, whose neighbours are
  // `edges` (a non-empty array).
  bool walk_from(const nlohmann::json& from, const nlohmann::json& edges) {
    path_.assign(1, &from);
    on_path_.clear();
    on_path_[from.get_ref<const std::string&>()] = 1;
    // The start node's neighbours are entered without the cycle check.
    for (const auto& neighbour : edges) {
      if (!enter(neighbour)) return false;
      if (!run()) return false;
    }
    return true;
  }

  // Adds the path of one node, for a start node without neighbours.
  bool single(const nlohmann::json& node) {
    path_.assign(1, &node);
    return emit();
  }

  std::vector<nlohmann::json> take_paths() { return std::move(paths_); }

 private:
  struct Frame {
    const std::string* name;
    const nlohmann::json* edges;
    size_t next = 0;
  };

  const nlohmann::json* edges_of(const nlohmann::json& node) const {
    if (!node.is_string()) return nullptr;
    auto it = graph_.find(node.get_ref<const std::string&>());
    return it == graph_.end() ? nullptr : &*it;
  }

  // Steps onto `node`: ends the path before it when it is not in the graph,
  // at it when it has no neighbours, and otherwise opens a frame for them.
  bool enter(const nlohmann::json& node) {
    const nlohmann::json* edges = edges_of(node);
    if (edges == nullptr) return emit();
    path_.push_back(&node);
    if (!edges->is_array() || edges->empty()) {
      const bool ok = emit();
      path_.pop_back();
      return ok;
    }
    const std::string& name = node.get_ref<const std::string&>();
    ++on_path_[name];
    stack_.push_back(Frame{&name, edges});
    return true;
  }

  bool run() {
    while (!stack_.empty()) {
      if (!work::step()) return false;
      Frame& f = stack_.back();
      if (f.next == f.edges->size()) {
        if (--on_path_[*f.name] == 0) on_path_.erase(*f.name);
        path_.pop_back();
        stack_.pop_back();
        continue;
      }
      const nlohmann::json& neighbour = (*f.edges)[f.next++];
      if (neighbour.is_string() && on_path_.count(neighbour.get_ref<const std::string&>()) != 0) {
        if (!emit()) return false;  // a cycle: the path ends before it
      } else if (!enter(neighbour)) {
        return false;
      }
    }
    return true;
  }

  bool emit() {
    elements_ += path_.size();
    if (elements_ > kMaxPathElements) return false;
    if (!work::take(path_.size() * work::kItemOverhead)) return false;
    nlohmann::json p = nlohmann::json::array();
    for (const nlohmann::json* n : path_) p.push_back(*n);
    paths_.push_back(std::move(p));
    return true;
  }

  const nlohmann::json& graph_;
  std::vector<const nlohmann::json*> path_;
  std::unordered_map<std::string, int> on_path_;
  std::vector<Frame> stack_;
  std::vector<nlohmann::json> paths_;
  uint64_t elements_ = 0;
};

}  // namespace

Result<nlohmann::json> reachable_paths(nlohmann::json graph, nlohmann::json initial) {
  if (!graph.is_object())
    return fail(std::string("graph.reachable_paths: operand 1 must be object but got ") +
                graph.type_name());
  if (!initial.is_array())
    return fail(std::string("graph.reachable_paths: operand 2 must be {array, set} but got ") +
                initial.type_name());
  Walker walker(graph);
  for (const auto& node : initial) {
    if (!node.is_string()) continue;
    auto it = graph.find(node.get_ref<const std::string&>());
    if (it == graph.end()) continue;
    const bool ok =
        it->is_array() && !it->empty() ? walker.walk_from(node, *it) : walker.single(node);
    // The walk stops early when the call's budget runs out, too.
    VLX_TRY(work::take(0));
    if (!ok)
      return fail("graph.reachable_paths: the paths hold more than " +
                  std::to_string(kMaxPathElements) + " nodes in all");
  }
  return value_order::as_set(walker.take_paths());
}

}  // namespace virelantix::opawasm::builtins::impls::graph
