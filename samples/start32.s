# Entry point of the sample program: calls count_up and spins.
	.text
	.globl	_start
_start:
	pushl	$5
	call	count_up
	addl	$4, %esp
1:	jmp	1b
