/*
 * Base of pool work objects; runAndReport runs the work and emits its result.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

ASyncFunc::~ASyncFunc() = default;

void ASyncFunc::runAndReport()
{
    emit runResult(run());
}
