#pragma once
// The output layout of obk-link: which output section every input section
// goes to (a fixed default layout of ours per output format), the output
// sections in order, the symbols the layout defines inside them, and the
// placing of inputs at offsets.
//
// The layouts: ".text" (code, and for a.out also the read-only data),
// ".rodata" (not for a.out), ".data" (data and the constructor arrays) and
// ".bss" (zero-filled data and the common symbols), in this order, each
// input section placed at its alignment.  An ELF output follows the C
// runtime's order instead (code, read-only data, thread-local data, data
// made read-only after relocation, writable data), with the linker-made
// GOT, PLT and IFUNC sections among them, and a dynamic one begins with
// what the dynamic loader reads first.  In every layout the constructor
// and destructor arrays go in by the priority their names carry
// (".init_array.101" before ".init_array.200", both before ".init_array");
// in an ELF output the older .ctors and .dtors join them (".ctors.65434"
// as priority 101), and the final link turns their words around.  A
// relocatable ELF output keeps each of a name of its own as an output
// section for the link that takes it.  An allocated input section of
// another name becomes an output section of its own after the standard
// section of its kind (for a.out it joins that section).  Sections that
// are not allocated are left out of outputs that are not ELF; an ELF
// output keeps them, each name an output section of its own after the
// allocated ones.  A relocatable ELF output lays its output sections down
// in the order in which they first come in the input instead.
#include <cstdint>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "obk/obk_link.h"

namespace obk_link {

// A symbol the layout defines at an offset inside an output section.
struct placed_symbol {
  std::string name;
  uint32_t offset;
  size_t after_inputs;  // how many of the section's inputs precede it
  bool hidden;          // not seen outside the output
  obk_link_hash_entry* entry = nullptr;  // once defined
};

// One output section as laid out: its input sections (in order), with the
// symbols to define at offsets inside it.
struct output_plan {
  std::string name;
  uint32_t flags = 0;
  bool standard = false;
  bool group_member = false;  // a member of a kept section group: alone in its output section
  bool all_readonly = true;
  bool relro = false;         // read-only once the program is relocated
  std::vector<obk_section*> inputs;
  std::vector<placed_symbol> symbols;
  obk_section* section = nullptr;
  uint32_t size = 0;
  uint32_t alignment_power = 0;
  uint32_t entsize = 0;  // of the entries of a merged output section
  // __start_NAME and __stop_NAME, when an input refers to them.
  obk_link_hash_entry* start = nullptr;
  obk_link_hash_entry* stop = nullptr;
};

struct layout_request {
  bool aout = false, elf = false, dynamic = false, relocatable = false;
  bool bind_now = false;      // .got.plt is read-only after relocation too
  bool strip_debug = false;   // -S, -s: debugging sections are left out
};

// Chooses the output section of every section of the link, in output
// order; sections left out get the absolute section as their output
// section.  planned_id_end is set past the ids of the sections planned:
// sections the link makes later have ids from there on.
std::vector<output_plan> plan_output_sections(const layout_request& request,
                                              obk_link_info* info, uint32_t* planned_id_end);

// The output sections of the plan made in the output handle, each input
// pointing at its output section.  False after a message.
bool make_output_sections(obk_handle* out, obk_link_info* info, std::vector<output_plan>& plans);

// Places sections that appeared after the plan was made (the dynamic
// relocation sections that checking relocations makes) in the output
// sections the layout has for them.  False after a message.
bool place_late_sections(const layout_request& request, obk_link_info* info,
                         std::vector<output_plan>& plans, uint32_t planned_id_end);

// What leaves the plan when it is settled: inputs the link excluded, and
// linker-made inputs left empty, but for those still to be sized.
struct settle_rule {
  bool drop_empty_linker_sections = false;
  std::vector<const obk_section*> still_unsized;
  // Inputs that leave keep no offset: an ELF link's inputs that leave
  // before the late sections are placed, or as the layout is first
  // settled with them, hold none.
  bool clear_offsets_of_leavers = false;
};

// Places the inputs of every output section again (their sizes may have
// changed), drops inputs the rule takes out, and removes output sections
// left with nothing; their symbols move to the end of the allocated
// section before.  The link orders are made anew as it goes (every output
// section with contents: its inputs, and for outputs that are not ELF the
// gaps between them filled with zeros): the final link takes those of the
// last settling.  False after a message.
bool settle(obk_handle* out, obk_link_info* info, std::vector<output_plan>& plans,
            const settle_rule& rule);

uint32_t align_up(uint32_t value, uint32_t power);

}  // namespace obk_link
