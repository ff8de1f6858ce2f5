/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Preloaded into a program under test: the library's initialisation fails,
 * as it does where the library was built for another machine. */
int __lzo_init_v2(unsigned version, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8,
                  int s9);

int __lzo_init_v2(unsigned version, int s1, int s2, int s3, int s4, int s5, int s6, int s7, int s8,
                  int s9) {
    (void)version;
    (void)s1;
    (void)s2;
    (void)s3;
    (void)s4;
    (void)s5;
    (void)s6;
    (void)s7;
    (void)s8;
    (void)s9;
    return -1; /* LZO_E_ERROR */
}
