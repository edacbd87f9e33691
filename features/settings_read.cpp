/*
 * Reads the settings through Ctl and shows those that were received, as text in the parameter
 * boxes and as the encoder mode on two radio buttons; controls without a received value stay as
 * they were.
 */
#include "app/form1.h"

#include <tuple>

void TForm1::ReadSettings()
{
    const velmor::ServoParams params = Ctl->readSettings();
    if (Ctl.closed())
        return;
    ShowParams(params);
}

void TForm1::ShowParams(const velmor::ServoParams &params)
{
    const auto boxes = ParamBoxes();
    // Box k shows setting k, so EncoderMode, which has no box, must come right after the boxed
    // keys.
    static_assert(size_t(velmor::SettingKey::EncoderMode) == std::tuple_size_v<decltype(boxes)>);
    for (size_t k = 0; k < boxes.size(); ++k)
        if (params.seen[k])
            boxes[k]->setText(params.values[k]);
    if (!params.hasSeen(velmor::SettingKey::EncoderMode))
        return;
    const auto mode = velmor::encoderModeOfText(params.value(velmor::SettingKey::EncoderMode));
    // Auto-exclusive buttons refuse to become both unchecked.
    Rb_x2->setAutoExclusive(false);
    Rb_x4->setAutoExclusive(false);
    Rb_x2->setChecked(mode == velmor::EncoderMode::X2);
    Rb_x4->setChecked(mode == velmor::EncoderMode::X4);
    Rb_x2->setAutoExclusive(true);
    Rb_x4->setAutoExclusive(true);
}
