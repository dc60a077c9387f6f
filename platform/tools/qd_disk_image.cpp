#include "qd_disk_image.h"
