/* nounprep: prints the text of a request noun for the eval threads that a ship runs when asked
 * through the runtime's conn.c socket. Its behaviour is fixed by its arguments alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *default_program_name(void) { return "nounprep"; }

static void usage(const char *name) {
  fprintf(stderr,
          "Usage:\n"
          "    %s [options] <hoon> [<dependency> ...]\n"
          "\n"
          "Format a text representation of a Hoon noun for use as input to eval threads via conn.c\n"
          "\n"
          "options:\n"
          "    -h  Show usage info\n"
          "    -k  Format for the 'khan-eval' thread instead\n",
          name);
}

static int fail(const char *name, const char *message, const char *arg) {
  if (arg)
    fprintf(stderr, "%s%s\n", message, arg);
  else
    fprintf(stderr, "%s\n", message);
  usage(name);
  return 1;
}

/* Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF). */
static int valid_utf8(const unsigned char *s) {
  while (*s) {
    unsigned c = *s;
    size_t n;
    unsigned min, cp;
    if (c < 0x80) { s++; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; min = 0x10000; cp = c & 0x07; }
    else return 0;
    for (size_t i = 1; i <= n; i++) {
      if ((s[i] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    s += n + 1;
  }
  return 1;
}

/* Number of characters (code points) of a valid UTF-8 text. */
static size_t char_count(const char *s) {
  size_t n = 0;
  for (; *s; s++)
    if (((unsigned char)*s & 0xC0) != 0x80) n++;
  return n;
}

/* Writes text as the inside of a Hoon cord ('...'): quote and backslash are escaped with a
 * backslash, control bytes and DEL as a backslash and two lower-case hex digits. */
static void put_cord_text(const char *s) {
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (c == '\'' || c == '\\') {
      putchar('\\');
      putchar(c);
    } else if (c < 0x20 || c == 0x7F) {
      printf("\\%02x", c);
    } else {
      putchar(c);
    }
  }
}

int main(int argc, char **argv) {
  /* An empty argument list reaches the program as one empty name on current kernels. */
  const char *name = (argc > 0 && argv[0] && argv[0][0]) ? argv[0] : default_program_name();
  const char *thread = "%eval";
  int i = 1;

  if (argc < 2) return fail(name, "ERROR: no command", NULL);
  while (argv[i][0] == '-') {
    const char *opt = argv[i];
    if (!valid_utf8((const unsigned char *)opt) || char_count(opt) != 2) return fail(name, "Invalid option: ", opt);
    if (strcmp(opt, "-h") == 0) {
      usage(name);
      return 0;
    }
    if (strcmp(opt, "-k") == 0)
      thread = "%khan-eval";
    else
      return fail(name, "Invalid option: ", opt);
    if (++i >= argc) return fail(name, "ERROR: no command", NULL);
  }

  for (int k = i; k < argc; k++)
    if (!valid_utf8((const unsigned char *)argv[k]))
      return fail(name, "ERROR: argument is not valid UTF-8", NULL);

  const char *hoon = argv[i];
  printf("[0 %%fyrd [%%base %s %%noun [%%ted-eval ", thread);
  if (i + 1 >= argc) {
    putchar('\'');
    put_cord_text(hoon);
    putchar('\'');
  } else {
    fputs("['", stdout);
    put_cord_text(hoon);
    fputs("' [", stdout);
    for (int k = i + 1; k < argc; k++) {
      if (k > i + 1) putchar(' ');
      fputs(argv[k], stdout);
    }
    fputs(" ~]]", stdout);
  }
  fputs("]]]\n", stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) return 1;
  return 0;
}
