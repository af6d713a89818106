// Format codes of the stand-in image library beyond the two the plug-in tells
// apart (KLImageFormatJpeg, KLImageFormatPng in KLImageApi.h).
#pragma once

enum : int {
    StandinImageFormatBmp = 1,
    StandinImageFormatGif = 2,
};
