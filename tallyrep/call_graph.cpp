// Call-graph arcs, depth-first numbering with cycle detection, and the
// propagation of time from callees to callers.
//
// The numbering walks the graph with an explicit stack, so a call chain of
// any depth costs heap, not program stack.  Closing a cycle is made cheap
// too: every symbol remembers where it sits on the stack, every cycle head
// remembers the last member chained behind it, a stack of the positions of
// symbols that are still their own cycle head tells which entries a new
// cycle swallows, and cycle heads are found through the head links as in a
// union-find forest.  The result is the same as walking the stack and the
// member chains each time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/hash_table.h"
#include "support/output_check.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

std::vector<arc_record*> arcs;
double print_time = 0.0;
std::vector<sym_record> cycle_records;

namespace {

// ---- Arc storage ----------------------------------------------------------

// Arcs live until the program ends; they are carved from blocks.
constexpr size_t kArcBlock = 4096;
std::vector<arc_record*> arc_blocks;
size_t arcs_left_in_block = 0;

arc_record* new_arc() {
  if (arcs_left_in_block == 0) {
    arc_blocks.push_back(
        static_cast<arc_record*>(calloc_or_exit(kArcBlock, sizeof(arc_record))));
    arcs_left_in_block = kArcBlock;
  }
  arc_record* arc = arc_blocks.back() + (kArcBlock - arcs_left_in_block);
  --arcs_left_in_block;
  *arc = arc_record{};
  return arc;
}

// Arcs between two main-table records, found by the pair.  Records of the
// main table cover disjoint address ranges, so the first arc whose callee
// range holds a main-table callee is the arc to that very record; the
// table finds it without walking a caller's list of callees, which would
// cost a caller with many callees time in proportion to all of them.
hash_table* arc_index = nullptr;

hash_value hash_arc(const void* element) {
  const auto* arc = static_cast<const arc_record*>(element);
  const uintptr_t p = reinterpret_cast<uintptr_t>(arc->parent);
  const uintptr_t c = reinterpret_cast<uintptr_t>(arc->child);
  const uint64_t mixed = (static_cast<uint64_t>(p) * 0x9e3779b97f4a7c15ull) ^
                         (static_cast<uint64_t>(c) * 0xc2b2ae3d27d4eb4full);
  return static_cast<hash_value>(mixed ^ (mixed >> 32));
}

int equal_arcs(const void* stored, const void* looked_up) {
  const auto* a = static_cast<const arc_record*>(stored);
  const auto* b = static_cast<const arc_record*>(looked_up);
  return a->parent == b->parent && a->child == b->child;
}

bool indexed_pair(const sym_record* parent, const sym_record* child) {
  return in_main_table(parent) && in_main_table(child) && !parent->foreign_children;
}

// ---- Depth-first numbering ------------------------------------------------

struct dfn_entry {
  sym_record* sym;
  int depth;
  arc_record* next_arc;  // the next callee arc still to follow
};

std::vector<dfn_entry> dfn_stack(1);  // indexed from 1
int dfn_depth = 0;
int dfn_counter = 0;
std::vector<int> root_positions;  // stack positions of symbols that head themselves

sym_record* head_of(sym_record* sym) {
  sym_record* root = sym;
  while (root->cycle_head != root) root = root->cycle_head;
  while (sym->cycle_head != root) {
    sym_record* next = sym->cycle_head;
    sym->cycle_head = root;
    sym = next;
  }
  return root;
}

const char* name_or_unknown(const sym_record* sym) {
  return sym != nullptr && sym->name != nullptr ? sym->name : "<unknown>";
}

void pre_visit(sym_record* sym) {
  ++dfn_depth;
  if (dfn_depth >= static_cast<int>(dfn_stack.size())) dfn_stack.resize(dfn_stack.size() + 128);
  dfn_stack[dfn_depth] = {sym, dfn_depth, sym->children};
  sym->dfn_position = dfn_depth;
  sym->top_order = -1;
  sym->cycle_tail = sym;
  root_positions.push_back(dfn_depth);
  if (debugging(DEBUG_DFN)) {
    std::printf("[pre_visit]\t\t%d:", dfn_depth);
    print_name(sym);
    std::printf("\n");
  }
}

void post_visit(sym_record* sym) {
  if (debugging(DEBUG_DFN)) {
    std::printf("[post_visit]\t%d: ", dfn_depth);
    print_name(sym);
    std::printf("\n");
  }
  if (sym->cycle_head == sym) {
    ++dfn_counter;
    for (sym_record* member = sym; member != nullptr; member = member->cycle_next) {
      member->top_order = dfn_counter;
      if (debugging(DEBUG_DFN)) {
        std::printf("[post_visit]\t\tmember ");
        print_name(member);
        std::printf("-> cg.top_order = %d\n", dfn_counter);
      }
    }
  } else if (debugging(DEBUG_DFN)) {
    std::printf("[post_visit]\t\tis part of a cycle\n");
  }
  if (!root_positions.empty() && root_positions.back() == dfn_depth) root_positions.pop_back();
  --dfn_depth;
}

// A busy symbol was reached again: everything above it on the stack
// belongs to one cycle with it.
void find_cycle(sym_record* child) {
  // The topmost entry holding the symbol itself or, for a member of a
  // cycle, its head: the symbol when it is still on the stack, else its
  // head, which stays on the stack as long as any member is busy.
  int cycle_top = 0;
  const int pos = child->dfn_position;
  if (pos >= 1 && pos <= dfn_depth && dfn_stack[pos].sym == child) {
    cycle_top = pos;
  } else if (child->cycle_head != child) {
    sym_record* head = head_of(child);
    const int head_pos = head->dfn_position;
    if (head_pos >= 1 && head_pos <= dfn_depth && dfn_stack[head_pos].sym == head)
      cycle_top = head_pos;
  }
  if (debugging(DEBUG_DFN))
    std::printf("[find_cycle] dfn_depth %d cycle_top %d %s\n", dfn_depth, cycle_top,
                cycle_top > 0 ? name_or_unknown(dfn_stack[cycle_top].sym) : "<unknown>");
  if (cycle_top <= 0) {
    flush_output(stdout);
    std::fprintf(stderr, "[find_cycle] couldn't find head of cycle\n");
    exit_with_status(1);
  }
  if (cycle_top == dfn_depth) return;  // a function calling itself

  sym_record* head = dfn_stack[cycle_top].sym;
  sym_record* root = head_of(head);
  sym_record* tail = root->cycle_tail;
  if (debugging(DEBUG_DFN)) {
    std::printf("[find_cycle] tail ");
    print_name(tail);
    std::printf("\n");
  }
  if (root != head) {
    head = root;
    if (debugging(DEBUG_DFN)) {
      std::printf("[find_cycle] new cyclehead ");
      print_name(head);
      std::printf("\n");
    }
  }
  // Entries above the top that still head themselves join the cycle in
  // stack order; the others already belong to it.
  auto first = std::upper_bound(root_positions.begin(), root_positions.end(), cycle_top);
  for (auto it = first; it != root_positions.end(); ++it) {
    sym_record* sym = dfn_stack[*it].sym;
    tail->cycle_next = sym;
    sym->cycle_head = head;
    if (debugging(DEBUG_DFN)) {
      std::printf("[find_cycle] glomming ");
      print_name(sym);
      std::printf(" onto ");
      print_name(head);
      std::printf("\n");
      for (sym_record* m = sym->cycle_next; m != nullptr; m = m->cycle_next) {
        std::printf("[find_cycle] and its tail ");
        print_name(m);
        std::printf(" onto ");
        print_name(head);
        std::printf("\n");
      }
    }
    tail = sym->cycle_tail;
  }
  root_positions.erase(first, root_positions.end());
  head->cycle_tail = tail;
}

// Whether the walk goes into the symbol: new symbols are entered, busy
// ones close a cycle, finished ones are left alone.
bool enter(sym_record* sym) {
  if (debugging(DEBUG_DFN)) {
    std::printf("[dfn] dfn( ");
    print_name(sym);
    std::printf(")\n");
  }
  if (sym->top_order > 0) return false;
  if (sym->top_order == 0) {
    pre_visit(sym);
    return true;
  }
  find_cycle(sym);
  return false;
}

bool in_table(table_kind kind, uint32_t address) {
  return sym_lookup(&syms[kind], address) != nullptr;
}

void trace_prop_name(const char* before, sym_record* sym) {
  std::printf("%s", before);
  print_name(sym);
}

}  // namespace

void cg_tally(uint32_t from_pc, uint32_t self_pc, uint32_t count) {
  sym_record* parent = sym_lookup(&symbol_table, from_pc);
  sym_record* child = sym_lookup(&symbol_table, self_pc);
  if (parent == nullptr || child == nullptr) return;
  // With line granularity a callee address may fall on a line record:
  // the arc goes to the function record before it.
  long i = child - symbol_table.base;
  while (i >= 0 && (symbol_table.base[i].flags & SYM_FUNCTION) == 0) --i;
  if (i < 0) return;
  child = &symbol_table.base[i];

  const bool listed = sym_id_arc_listed(&syms[INCL_ARCS], parent, child) ||
                      (syms[INCL_ARCS].len == 0 &&
                       !sym_id_arc_listed(&syms[EXCL_ARCS], parent, child));
  if (!listed) return;
  child->calls += count;
  if (debugging(DEBUG_TALLY))
    std::printf("[cg_tally] arc from %s to %s traversed %lu times\n", parent->name, child->name,
                static_cast<unsigned long>(count));
  arc_add(parent, child, count);
}

arc_record* arc_lookup(sym_record* parent, sym_record* child) {
  if (parent == nullptr || child == nullptr) {
    std::printf("[arc_lookup] parent == 0 || child == 0\n");
    return nullptr;
  }
  const bool trace = debugging(DEBUG_LOOKUP);
  if (trace)
    std::printf("[arc_lookup] parent %s child %s\n", name_or_unknown(parent),
                name_or_unknown(child));
  if (!trace && arc_index != nullptr && indexed_pair(parent, child)) {
    arc_record key;
    key.parent = parent;
    key.child = child;
    return static_cast<arc_record*>(hash_table_find(arc_index, &key));
  }
  for (arc_record* arc = parent->children; arc != nullptr; arc = arc->next_child) {
    if (trace)
      std::printf("[arc_lookup]\t parent %s child %s\n", name_or_unknown(arc->parent),
                  name_or_unknown(arc->child));
    if (arc->child->address <= child->address && child->end_address <= arc->child->end_address)
      return arc;
  }
  return nullptr;
}

void arc_add(sym_record* parent, sym_record* child, uint32_t count) {
  if (debugging(DEBUG_TALLY))
    std::printf("[arc_add] %lu arcs from %s to %s\n", static_cast<unsigned long>(count),
                name_or_unknown(parent), name_or_unknown(child));
  if (arc_record* arc = arc_lookup(parent, child)) {
    if (debugging(DEBUG_TALLY))
      std::printf("[tally] hit %lu += %lu\n", static_cast<unsigned long>(arc->count),
                  static_cast<unsigned long>(count));
    arc->count += count;
    return;
  }
  arc_record* arc = new_arc();
  arc->parent = parent;
  arc->child = child;
  arc->count = count;
  if (parent != child) {
    if (arcs.capacity() == 0) arcs.reserve(2);
    arcs.push_back(arc);
  }
  arc->next_child = parent->children;
  parent->children = arc;
  arc->next_parent = child->parents;
  child->parents = arc;

  if (in_main_table(parent) && !in_main_table(child)) parent->foreign_children = true;
  if (indexed_pair(parent, child)) {
    if (arc_index == nullptr)
      arc_index = hash_table_create(1024, hash_arc, equal_arcs, nullptr);
    *hash_table_find_slot(arc_index, arc, HASH_INSERT) = arc;
  }
}

void dfn(sym_record* root) {
  if (!enter(root)) return;
  const int bottom = dfn_depth;
  while (dfn_depth >= bottom) {
    dfn_entry& top = dfn_stack[dfn_depth];
    if (top.next_arc != nullptr) {
      arc_record* arc = top.next_arc;
      top.next_arc = arc->next_child;
      enter(arc->child);  // may grow the stack: no reference is held across it
    } else {
      post_visit(top.sym);
    }
  }
}

int cmp_top_order(const sym_record* a, const sym_record* b) {
  return a->top_order < b->top_order ? -1 : a->top_order > b->top_order ? 1 : 0;
}

int cmp_call_graph_order(const sym_record* a, const sym_record* b) {
  const double a_time = a->prop_self + a->prop_child;
  const double b_time = b->prop_self + b->prop_child;
  if (a_time > b_time) return -1;
  if (a_time < b_time) return 1;
  const bool a_cycle = is_cycle_record(a), b_cycle = is_cycle_record(b);
  if (a->name == nullptr) {
    if (a_cycle) return b_cycle ? 0 : -1;
    if (b->name != nullptr) return -1;
    if (b_cycle) return 1;
    return 0;
  }
  if (b->name == nullptr) return 1;
  if (a->name[0] != '_' && b->name[0] == '_') return -1;
  if (a->name[0] == '_' && b->name[0] != '_') return 1;
  if (a->calls > b->calls) return -1;
  if (a->calls < b->calls) return 1;
  return std::strcmp(a->name, b->name);
}

std::vector<sym_record*> cg_assemble() {
  // Recursive calls are set apart; every symbol starts unvisited and heads
  // a cycle of its own.
  for (int i = 0; i < symbol_table.len; ++i) {
    sym_record* sym = &symbol_table.base[i];
    sym->child_time = 0.0;
    arc_record* self = arc_lookup(sym, sym);
    if (self != nullptr && self->child == sym) {
      sym->self_calls = self->count;
      sym->calls -= self->count;
    } else {
      sym->self_calls = 0;
    }
    sym->top_order = 0;
    sym->print_flag = 0;
    sym->prop_fract = 0.0;
    sym->cycle_num = 0;
    sym->cycle_head = sym;
    sym->cycle_next = nullptr;
    sym->cycle_tail = sym;
    sym->prop_self = 0.0;
    sym->prop_child = 0.0;
    if (settings.static_call_graph) {
      const uint32_t high = i + 1 < symbol_table.len ? symbol_table.base[i + 1].address
                                                     : sym->end_address + 1;
      find_call(sym, sym->address, high);
    }
  }

  for (int i = 0; i < symbol_table.len; ++i)
    if (symbol_table.base[i].top_order == 0) dfn(&symbol_table.base[i]);

  // One record per cycle; its members point at it.
  int count = 0;
  for (int i = 0; i < symbol_table.len; ++i) {
    const sym_record* sym = &symbol_table.base[i];
    if (sym->cycle_head == sym && sym->cycle_next != nullptr) ++count;
  }
  cycle_records.assign(static_cast<size_t>(count) + 1, sym_record{});
  int n = 0;
  for (int i = 0; i < symbol_table.len; ++i) {
    sym_record* head = &symbol_table.base[i];
    if (head->cycle_head != head || head->cycle_next == nullptr) continue;
    sym_record* cycle = &cycle_records[++n];
    sym_record_init(cycle);
    cycle->print_flag = 1;
    cycle->top_order = 0;
    cycle->cycle_num = n;
    cycle->cycle_head = cycle;
    cycle->cycle_next = head;
    if (debugging(DEBUG_CYCLE)) {
      std::printf("[cycle_link] ");
      print_name(head);
      std::printf(" is the head of cycle %d\n", n);
    }
    for (sym_record* member = head; member != nullptr; member = member->cycle_next) {
      member->cycle_num = n;
      member->cycle_head = cycle;
    }
    for (sym_record* member = head; member != nullptr; member = member->cycle_next) {
      for (arc_record* arc = member->parents; arc != nullptr; arc = arc->next_parent) {
        if (arc->parent == member) continue;
        if (arc->parent->cycle_num == n)
          cycle->self_calls += arc->count;
        else
          cycle->calls += arc->count;
      }
    }
  }

  std::vector<sym_record*> top_sorted(static_cast<size_t>(symbol_table.len));
  for (int i = 0; i < symbol_table.len; ++i) top_sorted[i] = &symbol_table.base[i];
  std::stable_sort(top_sorted.begin(), top_sorted.end(),
                   [](const sym_record* a, const sym_record* b) { return cmp_top_order(a, b) < 0; });
  if (debugging(DEBUG_DFN)) {
    std::printf("[cg_assemble] topological sort listing\n");
    for (sym_record* sym : top_sorted) {
      std::printf("[cg_assemble] %d:", sym->top_order);
      print_name(sym);
      std::printf("\n");
    }
  }

  // Print flags and time fractions, callers before callees.
  print_time = 0.0;
  const sym_record* old_head = nullptr;
  for (auto it = top_sorted.rbegin(); it != top_sorted.rend(); ++it) {
    sym_record* child = *it;
    if (child->cycle_head != old_head) {
      if (child->cycle_head == child) {
        child->print_flag = 0;
        child->prop_fract = 0.0;
        for (arc_record* arc = child->parents; arc != nullptr; arc = arc->next_parent) {
          sym_record* parent = arc->parent;
          if (parent == child) continue;
          child->print_flag |= parent->print_flag;
          if (child->calls != 0)
            child->prop_fract +=
                static_cast<double>(arc->count) / child->calls * parent->prop_fract;
        }
      } else {
        sym_record* head = child->cycle_head;
        head->print_flag = 0;
        head->prop_fract = 0.0;
        for (sym_record* member = head->cycle_next; member != nullptr;
             member = member->cycle_next) {
          for (arc_record* arc = member->parents; arc != nullptr; arc = arc->next_parent) {
            sym_record* parent = arc->parent;
            if (parent->cycle_head == head) continue;
            head->print_flag |= parent->print_flag;
            if (head->calls != 0)
              head->prop_fract +=
                  static_cast<double>(arc->count) / head->calls * parent->prop_fract;
          }
        }
        for (sym_record* member = head->cycle_next; member != nullptr;
             member = member->cycle_next) {
          member->print_flag = head->print_flag;
          member->prop_fract = head->prop_fract;
        }
      }
      old_head = child->cycle_head;
    }
    if (debugging(DEBUG_PROPAGATE)) {
      trace_prop_name("[prop_flags] ", child);
      std::printf("inherits print-flag %d and prop-fract %f\n", child->print_flag,
                  child->prop_fract);
    }
    if (child->print_flag) {
      if (!in_table(INCL_GRAPH, child->address) && in_table(EXCL_GRAPH, child->address))
        child->print_flag = 0;
    } else if (in_table(INCL_GRAPH, child->address) ||
               (syms[INCL_GRAPH].len == 0 && !in_table(EXCL_GRAPH, child->address))) {
      child->print_flag = 1;
    }
    if (child->prop_fract != 0.0) {
      if (!in_table(INCL_TIME, child->address) && in_table(EXCL_TIME, child->address))
        child->prop_fract = 0.0;
    } else if (in_table(INCL_TIME, child->address) ||
               (syms[INCL_TIME].len == 0 && !in_table(EXCL_TIME, child->address))) {
      child->prop_fract = 1.0;
    }
    child->prop_self = child->prop_fract * child->time;
    print_time += child->prop_self;
    if (debugging(DEBUG_PROPAGATE)) {
      std::printf(" ends up with printflag %d and prop-fract %f\n", child->print_flag,
                  child->prop_fract);
      std::printf("[prop_flags] time %f propself %f print_time %f\n", child->time,
                  child->prop_self, print_time);
    }
  }

  for (int c = 1; c <= n; ++c) {
    sym_record* cycle = &cycle_records[c];
    cycle->time = 0.0;
    for (sym_record* member = cycle->cycle_next; member != nullptr; member = member->cycle_next)
      if (member->prop_fract != 0.0) cycle->time += member->time;
    cycle->prop_self = cycle->prop_fract * cycle->time;
  }

  // Time flows from callees to callers.
  for (sym_record* parent : top_sorted) {
    if (parent->prop_fract == 0.0) continue;
    for (arc_record* arc = parent->children; arc != nullptr; arc = arc->next_child) {
      sym_record* child = arc->child;
      if (arc->count == 0 || child == parent || child->prop_fract == 0.0) continue;
      if (child->cycle_head != child) {
        if (parent->cycle_num == child->cycle_num) continue;
        if (parent->top_order <= child->top_order) {
          flush_output(stdout);
          std::fprintf(stderr, "[propagate] toporder botches\n");
        }
        child = child->cycle_head;
      } else if (parent->top_order <= child->top_order) {
        flush_output(stdout);
        std::fprintf(stderr, "[propagate] toporder botches\n");
        continue;
      }
      if (child->calls == 0) continue;
      const double share = static_cast<double>(arc->count) / child->calls;
      const double self_share = share * child->time;
      const double child_share = share * child->child_time;
      parent->child_time += self_share + child_share;
      parent->prop_child += (self_share + child_share) * parent->prop_fract;
      arc->time = self_share * parent->prop_fract;
      arc->child_time = child_share * parent->prop_fract;
      if (parent->cycle_head != parent) {
        parent->cycle_head->child_time += self_share + child_share;
        parent->cycle_head->prop_child += (self_share + child_share) * parent->prop_fract;
      }
      if (debugging(DEBUG_PROPAGATE)) {
        trace_prop_name("[prop_time] child \t", child);
        std::printf(" with %f %f %lu/%lu\n", child->time, child->child_time,
                    static_cast<unsigned long>(arc->count),
                    static_cast<unsigned long>(child->calls));
        trace_prop_name("[prop_time] parent\t", parent);
        std::printf("\n[prop_time] share %f\n", share);
      }
    }
  }

  std::vector<sym_record*> order;
  order.reserve(static_cast<size_t>(symbol_table.len) + n);
  for (int i = 0; i < symbol_table.len; ++i) order.push_back(&symbol_table.base[i]);
  for (int c = 1; c <= n; ++c) order.push_back(&cycle_records[c]);
  std::stable_sort(order.begin(), order.end(), [](const sym_record* a, const sym_record* b) {
    return cmp_call_graph_order(a, b) < 0;
  });
  for (size_t i = 0; i < order.size(); ++i) order[i]->index = static_cast<int>(i) + 1;
  return order;
}

void reset_call_graph_state() {
  for (arc_record* block : arc_blocks) std::free(block);
  arc_blocks.clear();
  arcs_left_in_block = 0;
  if (arc_index != nullptr) hash_table_delete(arc_index);
  arc_index = nullptr;
  dfn_stack.assign(1, dfn_entry{});
  dfn_depth = 0;
  dfn_counter = 0;
  root_positions.clear();
}

}  // namespace tallyrep
