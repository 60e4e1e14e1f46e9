/* Prints its own file version as the system reads it from the running file's resources. */
#include <windows.h>
#include <stdio.h>

/* Finds the running program's path, loads that file's version block and prints its four numbers; a
   failed step returns its own code, 2 to 5. */
int main(void) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(NULL, self, 32768);
  /* A truncated path returns the buffer size, 32768. */
  if (n == 0 || n >= 32768) return 2;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(self, &ignored);
  if (size == 0) return 3;
  static char info[65536];
  if (size > sizeof info || !GetFileVersionInfoW(self, 0, size, info)) return 4;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT len = 0;
  if (!VerQueryValueW(info, L"\\", (void**)&fixed, &len) || !fixed) return 5;
  /* Each DWORD packs two 16-bit parts, high first: 0x00010002 prints as 1.2. */
  printf("file version %lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
         (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS),
         (unsigned long)LOWORD(fixed->dwFileVersionLS));
  return 0;
}
