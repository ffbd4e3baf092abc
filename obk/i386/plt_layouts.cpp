// The i386 PLT templates and the layouts built from them: the standard lazy
// and non-lazy PLTs, their indirect-branch-tracking forms (an endbr32
// first), and the Native Client lazy PLT; with the .eh_frame that describes
// each PLT to an unwinder.  The zero fields are patched by the link: GOT
// addresses or GOT-relative offsets, relocation indices, jump displacements.
#include "obk/i386/x86_plt.h"

#include <cstddef>

namespace {

constexpr uint8_t plt0_entry[] = {
    0xff, 0x35, 0, 0, 0, 0,  // pushl GOT+4
    0xff, 0x25, 0, 0, 0, 0,  // jmp *GOT+8
};
constexpr uint8_t pic_plt0_entry[] = {
    0xff, 0xb3, 4, 0, 0, 0,  // pushl 4(%ebx)
    0xff, 0xa3, 8, 0, 0, 0,  // jmp *8(%ebx)
};
constexpr uint8_t plt_entry[] = {
    0xff, 0x25, 0, 0, 0, 0,  // jmp *name@GOT
    0x68, 0, 0, 0, 0,        // pushl relocation index
    0xe9, 0, 0, 0, 0,        // jmp PLT0
};
constexpr uint8_t pic_plt_entry[] = {
    0xff, 0xa3, 0, 0, 0, 0,  // jmp *name@GOT(%ebx)
    0x68, 0, 0, 0, 0,
    0xe9, 0, 0, 0, 0,
};

constexpr uint8_t ibt_plt0_entry[] = {
    0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0,
    0x0f, 0x1f, 0x40, 0x00,  // nopl 0(%eax)
};
constexpr uint8_t ibt_pic_plt0_entry[] = {
    0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0, 0x0f, 0x1f, 0x40, 0x00,
};
// The lazy IBT entry only pushes and jumps: its GOT jump is in .plt.sec.
constexpr uint8_t ibt_lazy_plt_entry[] = {
    0xf3, 0x0f, 0x1e, 0xfb,  // endbr32
    0x68, 0, 0, 0, 0,        // pushl relocation index
    0xe9, 0, 0, 0, 0,        // jmp PLT0
    0x66, 0x90,              // xchg %ax,%ax
};

constexpr uint8_t non_lazy_plt_entry[] = {
    0xff, 0x25, 0, 0, 0, 0,  // jmp *name@GOT
    0x66, 0x90,
};
constexpr uint8_t non_lazy_pic_plt_entry[] = {
    0xff, 0xa3, 0, 0, 0, 0,  // jmp *name@GOT(%ebx)
    0x66, 0x90,
};
constexpr uint8_t ibt_non_lazy_plt_entry[] = {
    0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0x25, 0, 0, 0, 0,
    0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,  // nopw 0(%eax,%eax,1)
};
constexpr uint8_t ibt_non_lazy_pic_plt_entry[] = {
    0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0xa3, 0, 0, 0, 0, 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
};

// Native Client: indirect jumps go through a masked register to a 32-byte
// bundle boundary.
constexpr uint8_t nacl_plt0_entry[] = {
    0xff, 0x35, 0, 0, 0, 0,        // pushl GOT+4
    0x8b, 0x0d, 0, 0, 0, 0,        // movl GOT+8, %ecx
    0x83, 0xe1, 0xe0, 0xff, 0xe1,  // andl $-32, %ecx; jmp *%ecx
};
constexpr uint8_t nacl_pic_plt0_entry[] = {
    0xff, 0x73, 0x04,              // pushl 4(%ebx)
    0x8b, 0x4b, 0x08,              // movl 8(%ebx), %ecx
    0x83, 0xe1, 0xe0, 0xff, 0xe1,  // andl $-32, %ecx; jmp *%ecx
    0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
};
constexpr uint8_t nacl_nops21[] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                   0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                   0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
static_assert(sizeof nacl_nops21 == 21);

// An entry: the GOT jump (11 bytes, first two given), 21 nops, the lazy
// push and jump at 32, and 22 nops.
struct nacl_entry {
  uint8_t bytes[64];
  constexpr nacl_entry(uint8_t first, uint8_t second) : bytes{} {
    const uint8_t head[] = {first, second, 0, 0, 0, 0, 0x83, 0xe1, 0xe0, 0xff, 0xe1};
    size_t n = 0;
    for (uint8_t b : head) bytes[n++] = b;
    for (uint8_t b : nacl_nops21) bytes[n++] = b;
    const uint8_t lazy[] = {0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
    for (uint8_t b : lazy) bytes[n++] = b;
    while (n < 64) bytes[n++] = 0x90;
  }
};
constexpr nacl_entry nacl_plt_entry(0x8b, 0x0d);      // movl name@GOT, %ecx
constexpr nacl_entry nacl_pic_plt_entry(0x8b, 0x8b);  // movl name@GOT(%ebx), %ecx

// A CIE and one FDE each; the FDE's address and length are written with
// the PLT.
constexpr uint8_t eh_frame_lazy_plt[] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x7a, 0x52, 0x00, 0x01, 0x7c, 0x08, 0x01,
    0x1b, 0x0c, 0x04, 0x04, 0x88, 0x01, 0x00, 0x00,
    0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x0e, 0x08, 0x46, 0x0e, 0x0c, 0x4a, 0x0f, 0x0b, 0x74, 0x04, 0x78, 0x00, 0x3f,
    0x1a, 0x3b, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0,
};
constexpr uint8_t eh_frame_lazy_ibt_plt[] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x7a, 0x52, 0x00, 0x01, 0x7c, 0x08, 0x01,
    0x1b, 0x0c, 0x04, 0x04, 0x88, 0x01, 0x00, 0x00,
    0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x0e, 0x08, 0x46, 0x0e, 0x0c, 0x4a, 0x0f, 0x0b, 0x74, 0x04, 0x78, 0x00, 0x3f,
    0x1a, 0x39, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0,
};
constexpr uint8_t eh_frame_nacl_plt[] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x7a, 0x52, 0x00, 0x01, 0x7c, 0x08, 0x01,
    0x1b, 0x0c, 0x04, 0x04, 0x88, 0x01, 0x00, 0x00,
    0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x0e, 0x08, 0x46, 0x0e, 0x0c, 0x7a, 0x0f, 0x0d, 0x74, 0x04, 0x78, 0x00, 0x08,
    0x3f, 0x1a, 0x08, 0x25, 0x2a, 0x32, 0x24, 0x22, 0, 0,
};
constexpr uint8_t eh_frame_non_lazy_plt[] = {
    0x14, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x7a, 0x52, 0x00, 0x01, 0x7c, 0x08, 0x01,
    0x1b, 0x0c, 0x04, 0x04, 0x88, 0x01, 0x00, 0x00,
    0x10, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

static_assert(sizeof plt0_entry == 12 && sizeof plt_entry == 16);
static_assert(sizeof ibt_plt0_entry == 16 && sizeof ibt_lazy_plt_entry == 16);
static_assert(sizeof non_lazy_plt_entry == 8 && sizeof ibt_non_lazy_plt_entry == 16);
static_assert(sizeof nacl_plt0_entry == 17 && sizeof nacl_pic_plt0_entry == 17);
static_assert(sizeof eh_frame_lazy_plt == 64 && sizeof eh_frame_lazy_ibt_plt == 64 &&
              sizeof eh_frame_nacl_plt == 64 && sizeof eh_frame_non_lazy_plt == 44);

}  // namespace

const elf_x86_lazy_plt_template elf_i386_lazy_plt = {
    .plt0_entry = plt0_entry,
    .plt0_entry_size = sizeof plt0_entry,
    .plt_entry = plt_entry,
    .plt_entry_size = sizeof plt_entry,
    .plt0_got1_offset = 2,
    .plt0_got2_offset = 8,
    .plt_got_offset = 2,
    .plt_reloc_offset = 7,
    .plt_plt_offset = 12,
    .plt_lazy_offset = 6,
    .pic_plt0_entry = pic_plt0_entry,
    .pic_plt_entry = pic_plt_entry,
    .eh_frame_plt = eh_frame_lazy_plt,
    .eh_frame_plt_size = sizeof eh_frame_lazy_plt,
};

const elf_x86_eager_plt_template elf_i386_non_lazy_plt = {
    .plt_entry = non_lazy_plt_entry,
    .pic_plt_entry = non_lazy_pic_plt_entry,
    .plt_entry_size = sizeof non_lazy_plt_entry,
    .plt_got_offset = 2,
    .eh_frame_plt = eh_frame_non_lazy_plt,
    .eh_frame_plt_size = sizeof eh_frame_non_lazy_plt,
};

const elf_x86_lazy_plt_template elf_i386_lazy_ibt_plt = {
    .plt0_entry = ibt_plt0_entry,
    .plt0_entry_size = sizeof ibt_plt0_entry,
    .plt_entry = ibt_lazy_plt_entry,
    .plt_entry_size = sizeof ibt_lazy_plt_entry,
    .plt0_got1_offset = 2,
    .plt0_got2_offset = 8,
    .plt_got_offset = 6,
    .plt_reloc_offset = 5,
    .plt_plt_offset = 10,
    .plt_lazy_offset = 0,
    .pic_plt0_entry = ibt_pic_plt0_entry,
    .pic_plt_entry = ibt_lazy_plt_entry,
    .eh_frame_plt = eh_frame_lazy_ibt_plt,
    .eh_frame_plt_size = sizeof eh_frame_lazy_ibt_plt,
};

const elf_x86_eager_plt_template elf_i386_non_lazy_ibt_plt = {
    .plt_entry = ibt_non_lazy_plt_entry,
    .pic_plt_entry = ibt_non_lazy_pic_plt_entry,
    .plt_entry_size = sizeof ibt_non_lazy_plt_entry,
    .plt_got_offset = 6,
    .eh_frame_plt = eh_frame_non_lazy_plt,
    .eh_frame_plt_size = sizeof eh_frame_non_lazy_plt,
};

const elf_x86_lazy_plt_template elf_i386_nacl_plt = {
    .plt0_entry = nacl_plt0_entry,
    .plt0_entry_size = sizeof nacl_plt0_entry,
    .plt_entry = nacl_plt_entry.bytes,
    .plt_entry_size = sizeof nacl_plt_entry.bytes,
    .plt0_got1_offset = 2,
    .plt0_got2_offset = 8,
    .plt_got_offset = 2,
    .plt_reloc_offset = 33,
    .plt_plt_offset = 38,
    .plt_lazy_offset = 32,
    .pic_plt0_entry = nacl_pic_plt0_entry,
    .pic_plt_entry = nacl_pic_plt_entry.bytes,
    .eh_frame_plt = eh_frame_nacl_plt,
    .eh_frame_plt_size = sizeof eh_frame_nacl_plt,
};

elf_x86_link_setup_params elf_i386_plt_layouts(x86_target_os os) {
  elf_x86_link_setup_params p{};
  p.r_info = obk_elf32_r_info;
  p.r_sym = obk_elf32_r_sym;
  switch (os) {
    case is_normal:
    case is_solaris:
      p.lazy_plt = &elf_i386_lazy_plt;
      p.non_lazy_plt = &elf_i386_non_lazy_plt;
      p.lazy_ibt_plt = &elf_i386_lazy_ibt_plt;
      p.non_lazy_ibt_plt = &elf_i386_non_lazy_ibt_plt;
      p.plt0_pad_byte = 0;
      break;
    case is_vxworks:
      p.lazy_plt = &elf_i386_lazy_plt;
      p.plt0_pad_byte = 0x90;
      break;
    case is_nacl:
      p.lazy_plt = &elf_i386_nacl_plt;
      p.plt0_pad_byte = 0x90;
      break;
  }
  return p;
}
