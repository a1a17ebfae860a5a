/* The daemon's entry points into the TLS library (see tls_library.hpp):
   each jumps through a slot of its own, which first leads to a stub that
   has tavrin_tls_bind load the library and fill the slot, then continues
   into the function with the caller's registers as they were. x86-64
   System V only. */

  .macro tls_function name
  .section .data.rel.local.tavrin_tls,"aw"
  .p2align 3
tavrin_tls_slot_\name:
  .quad tavrin_tls_first_\name

  .section .rodata.str1.1,"aMS",@progbits,1
tavrin_tls_name_\name:
  .asciz "\name"

  .text
  .p2align 4
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  jmp *tavrin_tls_slot_\name(%rip)
  .size \name, . - \name

tavrin_tls_first_\name:
  leaq tavrin_tls_name_\name(%rip), %r10
  leaq tavrin_tls_slot_\name(%rip), %r11
  jmp tavrin_tls_first_call
  .endm

#define TAVRIN_TLS_FUNCTION(name) tls_function name
#include "platform/tls_functions.inc"

  .text
  .p2align 4
  .type tavrin_tls_first_call, @function
/* %r10: the function's name, %r11: its slot. Keeps every register a call
   may pass arguments in (%al counts the vector registers of a variadic
   call), binds, restores them and jumps to the function, whose return
   goes straight back to the caller. */
tavrin_tls_first_call:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  pushq %rax
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r10, %rdi
  movq %r11, %rsi
  call tavrin_tls_bind
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %rax
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
  .size tavrin_tls_first_call, . - tavrin_tls_first_call

  .section .note.GNU-stack,"",@progbits
