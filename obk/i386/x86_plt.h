#pragma once
// Procedure linkage tables of the x86 targets: the code templates a link
// copies into an output PLT, the layouts each OS kind uses, and the
// synthetic "@plt" symbols read back from the PLT of an existing file.
#include <cstdint>

#include "obk/i386/elf32_i386.h"

// A PLT with a first entry (PLT0) that lazy binding jumps through.  The
// offsets say where the link patches each entry; the PIC forms address the
// GOT through %ebx.
struct elf_x86_lazy_plt_template {
  const uint8_t* plt0_entry;
  uint32_t plt0_entry_size;
  const uint8_t* plt_entry;
  uint32_t plt_entry_size;
  const uint8_t* plt_tlsdesc_entry;
  uint32_t plt_tlsdesc_entry_size;
  uint32_t plt_tlsdesc_got1_offset;
  uint32_t plt_tlsdesc_got2_offset;
  uint32_t plt_tlsdesc_got1_insn_end;
  uint32_t plt_tlsdesc_got2_insn_end;
  uint32_t plt0_got1_offset;  // the GOT+4 field of PLT0
  uint32_t plt0_got2_offset;  // the GOT+8 field of PLT0
  uint32_t plt0_got2_insn_end;
  uint32_t plt_got_offset;    // an entry's GOT field
  uint32_t plt_reloc_offset;  // an entry's relocation index
  uint32_t plt_plt_offset;    // an entry's jump back to PLT0
  uint32_t plt_got_insn_size;
  uint32_t plt_plt_insn_end;
  uint32_t plt_lazy_offset;   // where the GOT slot points before binding
  const uint8_t* pic_plt0_entry;
  const uint8_t* pic_plt_entry;
  const uint8_t* eh_frame_plt;
  uint32_t eh_frame_plt_size;
};

// A PLT whose entries jump through GOT slots filled before the program runs.
struct elf_x86_eager_plt_template {
  const uint8_t* plt_entry;
  const uint8_t* pic_plt_entry;
  uint32_t plt_entry_size;
  uint32_t plt_got_offset;
  uint32_t plt_got_insn_size;
  const uint8_t* eh_frame_plt;
  uint32_t eh_frame_plt_size;
};

// What the x86 link set-up is handed: the layouts of the OS kind (null
// where the kind has none), the byte that pads PLT0, and the relocation
// info helpers of the class.
struct elf_x86_link_setup_params {
  const elf_x86_lazy_plt_template* lazy_plt;
  const elf_x86_eager_plt_template* non_lazy_plt;
  const elf_x86_lazy_plt_template* lazy_ibt_plt;
  const elf_x86_eager_plt_template* non_lazy_ibt_plt;
  uint8_t plt0_pad_byte;
  uint32_t (*r_info)(uint32_t sym, uint32_t type);
  uint32_t (*r_sym)(uint32_t info);
};

// The kind of a PLT section found in a file: non-lazy 0, with bit 0 lazy,
// bit 1 position-independent and bit 2 a second PLT (".plt.sec").
enum elf_x86_plt_kind : int {
  plt_unknown = -1,
  plt_non_lazy = 0,
  plt_lazy = 1 << 0,
  plt_pic = 1 << 1,
  plt_second = 1 << 2,
};

// One candidate PLT section; a list of them ends with a null name.
struct elf_x86_plt_info {
  const char* name;
  obk_section* sec;
  uint8_t* contents;  // library allocation, freed by the symbol builder
  int kind;
  uint32_t plt_got_offset;
  uint32_t plt_entry_size;
  uint32_t plt_got_insn_size;  // x86-64 only
  uint32_t count;              // entries, PLT0 included
};

extern const elf_x86_lazy_plt_template elf_i386_lazy_plt;
extern const elf_x86_eager_plt_template elf_i386_non_lazy_plt;
extern const elf_x86_lazy_plt_template elf_i386_lazy_ibt_plt;
extern const elf_x86_eager_plt_template elf_i386_non_lazy_ibt_plt;
extern const elf_x86_lazy_plt_template elf_i386_nacl_plt;

// The layouts and PLT0 pad byte of an OS kind.
elf_x86_link_setup_params elf_i386_plt_layouts(x86_target_os os);

// The vectors' synthetic_symbols operation: "@plt" symbols for the entries
// of the PLT sections of an executable or shared object.
int32_t elf_i386_plt_symbols(obk_handle*, int32_t symcount, obk_symbol** symbols,
                             int32_t dynsymcount, obk_symbol** dynsyms, obk_symbol** ret);

// Builds the symbols of the recognised PLTs: count entries in all, relsize
// the dynamic-relocation bound, got_addr 0 (absolute GOT fields) or all
// ones (GOT-relative fields, base looked up).
int32_t _obk_x86_elf_plt_symbols(obk_handle*, int32_t count, int32_t relsize,
                                 uint32_t got_addr, elf_x86_plt_info* plts,
                                 obk_symbol** dynsyms, obk_symbol** ret);

// Dynamic relocations in ascending address order.
bool _obk_x86_elf_reloc_order(const obk_reloc_entry* a, const obk_reloc_entry* b);

// Which relocations a PLT entry's GOT slot may carry, and where the slot an
// entry's GOT field names lies.
bool elf_i386_valid_plt_reloc(unsigned type);
bool elf_x86_64_valid_plt_reloc(unsigned type);
uint32_t elf_i386_plt_got_address(const elf_x86_plt_info* plt, uint32_t offset,
                                  uint32_t field, uint32_t got_base);
uint32_t elf_x86_64_plt_got_address(const elf_x86_plt_info* plt, uint32_t offset,
                                    uint32_t field, uint32_t got_base);
