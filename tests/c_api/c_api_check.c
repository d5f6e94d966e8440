/* Compiles as C99 against the umbrella header and calls into the shared library. */
#include <kelvo/kelvo.h>
#include <stdio.h>

int main(void) {
  DynamicArray *array = dynamic_array_init(2);
  if (array == NULL) return 1;
  dynamic_array_push(array, 0x1B);
  dynamic_array_push(array, 0x40);
  if (array->size != 2) return 1;
  dynamic_array_free(array);
  puts("1 passed, 0 failed");
  return 0;
}
