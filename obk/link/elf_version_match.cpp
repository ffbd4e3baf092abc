// Which node of the version script names a symbol.  A version script is a
// list of ELF version nodes, and only the ELF linker asks which of them
// names a symbol: the matching lives here, beside the linker's other
// version lookups.
//
// The answer comes from walking the nodes in order.  Scripts of libraries
// list thousands of names, often in thousands of nodes, and the link asks
// for every symbol, several times: a walk per question would cost symbols
// times patterns.  A literal pattern matches only its own text, so a node
// without wildcards can only take part when it names the symbol itself,
// and the walk ends at the first literal match.  The index keeps, per
// literal text, the first node that lists it, and the nodes with wildcards
// in order; a search asks the wildcard nodes before that first node, then
// that node, and reaches the answer the walk over all nodes gives.
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "obk/link/elf_link.h"

namespace {

// The nodes a search has chosen so far.
struct version_choice {
  obk_elf_version_node *global = nullptr, *star_global = nullptr, *exists = nullptr;
  obk_elf_version_node *local = nullptr, *star_local = nullptr;

  // Takes the matches of node t for name; true when a literal one ends
  // the search.
  bool take(obk_elf_version_node* t, const char* name) {
    if (t->globals.list != nullptr) {
      for (elf_version_pattern* d = nullptr; (d = t->match(&t->globals, d, name)) != nullptr;) {
        if (d->literal || std::strcmp(d->pattern, "*") != 0)
          global = t;
        else
          star_global = t;
        if (d->defined) exists = t;
        d->from_script = 1;
        // A wildcard may still give way to a more explicit match.
        if (d->literal) return true;
      }
    }
    if (t->locals.list != nullptr) {
      for (elf_version_pattern* d = nullptr; (d = t->match(&t->locals, d, name)) != nullptr;) {
        if (d->literal || std::strcmp(d->pattern, "*") != 0)
          local = t;
        else
          star_local = t;
        if (d->literal) {
          // A name given exactly overrides any global wildcard.
          global = nullptr;
          star_global = nullptr;
          return true;
        }
      }
    }
    return false;
  }

  obk_elf_version_node* result(bool* hide) {
    if (global == nullptr && local == nullptr) global = star_global;
    if (global != nullptr) {
      *hide = exists == global;
      return global;
    }
    if (local == nullptr) local = star_local;
    // Only a node that lists the name locally hides it: a name the script
    // does not mention stays as it is.
    *hide = local != nullptr;
    return local;
  }
};

// Asks the nodes from t on, in order, until a literal match ends the search.
void walk_from(version_choice& choice, obk_elf_version_node* t, const char* name) {
  for (; t != nullptr; t = t->next)
    if (choice.take(t, name)) return;
}

// A node and its place in the script.
struct placed_node {
  uint32_t place;
  obk_elf_version_node* node;
};

}  // namespace

struct elf_version_index {
  const obk_elf_version_node* first;  // the script indexed
  // Per literal text, the first node that lists it (globally or locally).
  std::unordered_map<std::string_view, placed_node> first_naming;
  std::vector<placed_node> wildcard_nodes;  // in script order
};

namespace {

elf_version_index* build_index(obk_elf_version_node* first) {
  auto* index = new (std::nothrow) elf_version_index;
  if (index == nullptr) return nullptr;
  try {
    index->first = first;
    size_t literals = 0;
    for (const obk_elf_version_node* t = first; t != nullptr; t = t->next)
      for (const elf_version_pattern_list* list : {&t->globals, &t->locals})
        for (const elf_version_pattern* d = list->list; d != nullptr; d = d->next)
          literals += d->literal;
    index->first_naming.reserve(literals);
    uint32_t place = 0;
    for (obk_elf_version_node* t = first; t != nullptr; t = t->next, ++place) {
      bool wildcards = false;
      for (const elf_version_pattern_list* list : {&t->globals, &t->locals})
        for (const elf_version_pattern* d = list->list; d != nullptr; d = d->next) {
          if (d->literal)
            index->first_naming.try_emplace(d->pattern, placed_node{place, t});
          else
            wildcards = true;
        }
      if (wildcards) index->wildcard_nodes.push_back({place, t});
    }
  } catch (const std::bad_alloc&) {
    delete index;
    return nullptr;
  }
  return index;
}

// The index of the link's script, made when missing or made for another
// script; null without a script, an ELF table or memory.
const elf_version_index* link_index(obk_link_info* info) {
  auto* first = static_cast<obk_elf_version_node*>(info->version_info);
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (first == nullptr || htab == nullptr) return nullptr;
  if (htab->version_index != nullptr && htab->version_index->first != first) {
    _obk_elf_version_index_free(htab->version_index);
    htab->version_index = nullptr;
  }
  if (htab->version_index == nullptr) htab->version_index = build_index(first);
  return htab->version_index;
}

}  // namespace

obk_elf_version_node* _obk_symbol_version_node(obk_elf_version_node* first, const char* name,
                                               bool* hide) {
  version_choice choice;
  walk_from(choice, first, name);
  return choice.result(hide);
}

bool _obk_symbol_hidden_by_version_script(obk_elf_version_node* first, const char* name) {
  bool hide = false;
  _obk_symbol_version_node(first, name, &hide);
  return hide;
}

obk_elf_version_node* _obk_elf_link_version_node(obk_link_info* info, const char* name,
                                                 bool* hide) {
  const elf_version_index* index = link_index(info);
  if (index == nullptr)
    return _obk_symbol_version_node(static_cast<obk_elf_version_node*>(info->version_info),
                                    name, hide);
  version_choice choice;
  const auto named = index->first_naming.find(name);
  const uint32_t end = named != index->first_naming.end() ? named->second.place : UINT32_MAX;
  for (const placed_node& w : index->wildcard_nodes) {
    if (w.place >= end) break;
    if (choice.take(w.node, name)) return choice.result(hide);
  }
  // The node that names it ends the search; should its match routine not
  // take the name after all, the walk goes on as it would have.
  if (end != UINT32_MAX) walk_from(choice, named->second.node, name);
  return choice.result(hide);
}

bool _obk_elf_link_hidden_by_version_script(obk_link_info* info, const char* name) {
  bool hide = false;
  _obk_elf_link_version_node(info, name, &hide);
  return hide;
}

void _obk_elf_version_index_free(elf_version_index* index) { delete index; }
