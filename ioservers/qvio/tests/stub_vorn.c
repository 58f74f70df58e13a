/* A library that has vorn32's first entry and none of the others. */
int iopen(const char* address) {
    (void)address;
    return 0;
}
