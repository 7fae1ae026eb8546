/* A stand-in for the system zlib, built as libz.so.1 in a folder of its own and put first on the
   library path of a test process. STUB_VERSION is what zlibVersion reports; STUB_NO_PRIME leaves
   inflatePrime out; STUB_INIT_RESULT is what inflateInit2_ returns. Nothing decodes. */
#ifndef STUB_INIT_RESULT
#define STUB_INIT_RESULT (-2)
#endif

const char* zlibVersion(void) { return STUB_VERSION; }
int deflateInit2_(void* s, int a, int b, int c, int d, int e, const char* v, int n) {
  (void)s; (void)a; (void)b; (void)c; (void)d; (void)e; (void)v; (void)n;
  return -2;
}
int deflate(void* s, int f) { (void)s; (void)f; return -2; }
int deflateEnd(void* s) { (void)s; return -2; }
int deflateReset(void* s) { (void)s; return -2; }
unsigned long deflateBound(void* s, unsigned long n) { (void)s; return n; }
int inflateInit2_(void* s, int w, const char* v, int n) { (void)s; (void)w; (void)v; (void)n; return STUB_INIT_RESULT; }
int inflate(void* s, int f) { (void)s; (void)f; return -3; }
int inflateEnd(void* s) { (void)s; return 0; }
int inflateSetDictionary(void* s, const unsigned char* d, unsigned n) { (void)s; (void)d; (void)n; return -2; }
#ifndef STUB_NO_PRIME
int inflatePrime(void* s, int b, int v) { (void)s; (void)b; (void)v; return -2; }
#endif
