// The shared CRC helpers and simple checksums behind the crypto library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-8/SMBUS: polynomial 0x07, initial 0, no reflection (check 0xF4).
uint8_t calcCRC8(const uint8_t *data, size_t length);
// CRC-8 of any polynomial; reflected runs least-significant bit first with
// the polynomial bit-reflected.
uint8_t calcCRC8_poly(const uint8_t *data, size_t length, uint8_t polynomial, uint8_t initial, int reflected);
// CRC-16 by method name ("IBM", "MAXIM", "USB", "MODBUS", "CCITT",
// "CCITT-FALSE", "X25", "XMODEM", "DNP"); "USER-DEFINED" takes the arguments.
// 0 for an unknown name.
uint16_t calcCRC16(const uint8_t *data, const char *method, size_t length, uint16_t polynomial,
                   uint16_t initial, uint16_t final_xor, int in_reflected, int out_reflected);
// CRC-16/MODBUS from an initial register (0xFFFF: check 0x4B37).
uint16_t calcCRC16_modbus(const uint8_t *data, size_t length, uint16_t initial);
// CRC-32/ISO-HDLC (check 0xCBF43926).
uint32_t calcCRC32(const uint8_t *data, size_t length);
// CRC-7 in bits 7 to 1 (0xE5 is the usual polynomial argument).
uint8_t crc7(const uint8_t *data, size_t length, uint8_t polynomial, uint8_t initial);

#ifdef __cplusplus
}
#endif
