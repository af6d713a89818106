/* A cover picture for the cost benchmark, not part of the product: a native
 * Linux program that encodes WIDTH x HEIGHT pixels of noise as a baseline
 * JPEG at quality 100, about 4 bytes a pixel (noise does not compress).
 * Built by scripts/bench-costs.sh against Debian's stb headers.
 *
 *   noise_jpeg OUT.jpg WIDTH HEIGHT
 */
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: noise_jpeg OUT.jpg WIDTH HEIGHT\n");
        return 2;
    }
    const int width = atoi(argv[2]), height = atoi(argv[3]);
    if (width <= 0 || height <= 0) {
        fprintf(stderr, "noise_jpeg: bad size %s x %s\n", argv[2], argv[3]);
        return 2;
    }
    const size_t bytes = (size_t)width * (size_t)height * 3;
    unsigned char* pixels = malloc(bytes);
    if (!pixels) {
        fprintf(stderr, "noise_jpeg: out of memory\n");
        return 1;
    }
    /* xorshift: the same picture on every run */
    unsigned long long state = 88172645463325252ull;
    for (size_t i = 0; i < bytes; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        pixels[i] = (unsigned char)(state >> 24);
    }
    const int ok = stbi_write_jpg(argv[1], width, height, 3, pixels, 100);
    free(pixels);
    if (!ok) fprintf(stderr, "noise_jpeg: cannot write %s\n", argv[1]);
    return ok ? 0 : 1;
}
