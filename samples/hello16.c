/* A tiny 16-bit DOS program body: prints a message through int 21h. */
static const char message[] = "Hello from ia16\r\n$";
char scratch[64];

void print_message(void) {
  __asm__ volatile("int $0x21" : : "a"(0x0900), "d"(message) : "memory");
}
