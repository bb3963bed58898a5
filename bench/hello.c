/* The yardstick for start-up time: the least a program can do before it exits. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
