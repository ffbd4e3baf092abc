/* 32-bit helpers: a lookup table, an initialised counter and a common
   buffer (compiled with -fcommon so that --common has something to show). */
const unsigned short squares[8] = {0, 1, 4, 9, 16, 25, 36, 49};
int counter = 3;
int buffer[32];

int count_up(int by) {
  counter += by;
  return squares[counter & 7];
}
