#include "models/tag.h"
