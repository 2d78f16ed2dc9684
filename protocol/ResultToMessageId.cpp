/*
 * Maps a result code to a string-table message id. Any code not listed here, kResultMissing and
 * kResultHttpStatus among them, gets 2015.
 */
#include "protocol/ResultToMessageId.h"

int ResultToMessageId(int32_t result) {
  switch (result) {
    case 0: return 2000;
    case 1: return 2001;
    case -1001: return 2002;
    case -1002: return 2003;
    case -1003: return 2004;
    case -1004: return 2012;
    case -2003: return 2010;
    case -2004: return 2011;
    case -2007: return 2013;
    case -4002: return 2017;
    case -6001: return 2016;
    case -10001: return 2014;
    default: return 2015;
  }
}
