// Everything the kit offers a program.
#pragma once

#include "ofAppRunner.h"
#include "ofBaseApp.h"
#include "ofColor.h"
#include "ofDataPath.h"
#include "ofGraphics.h"
#include "ofImage.h"
#include "ofLog.h"
#include "ofText.h"
