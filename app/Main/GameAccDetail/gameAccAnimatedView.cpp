#include "Main/GameAccDetail/gameAccAnimatedView.h"

#include "Common/hexColor.h"
#include "Main/GameAccDetail/circularProgressBarView.h"
#include "Main/GameAccDetail/gameAccLoadingView.h"
#include "Main/GameAccDetail/gameAccStyle.h"

#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <algorithm>

namespace {

constexpr qreal kPictureRatio = 2;    // drawn at twice the size, for sharp edges
constexpr qreal kCornerShare = 0.22;  // the rounded picture's corner radius, of its side

// The picture scaled to cover a square of the side, cropped in the middle and
// clipped to the path.
QPixmap clippedSquare(const QPixmap& picture, int side, const QPainterPath& clip) {
    QPixmap out(QSize(side, side) * kPictureRatio);
    out.setDevicePixelRatio(kPictureRatio);
    out.fill(Qt::transparent);
    if (picture.isNull() || side <= 0) {
        return out;
    }
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(clip);
    const QSizeF size = picture.deviceIndependentSize();
    const qreal scale = side / std::min(size.width(), size.height());
    const QSizeF shown = size * scale;
    painter.drawPixmap(QRectF(QPointF((side - shown.width()) / 2, (side - shown.height()) / 2), shown),
                       picture, QRectF(picture.rect()));
    return out;
}

// A soft copy: the picture shrunk to a few pixels and drawn large again, then
// once more over itself, so no letter or edge of it can be read.
QPixmap blurred(const QPixmap& picture, int side) {
    QPixmap out(QSize(side, side) * kPictureRatio);
    out.setDevicePixelRatio(kPictureRatio);
    out.fill(Qt::transparent);
    if (picture.isNull() || side <= 0) {
        return out;
    }
    const QImage tiny =
        picture.toImage().scaled(6, 6, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage soft = tiny.scaled(side / 2, side / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .scaled(out.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&out);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), side * kCornerShare, side * kCornerShare);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(0, 0, side, side), soft);
    return out;
}

// The dark overlay of the blurred picture, in the picture's rounded shape.
class RoundedShade : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        const qreal radius = std::max(width(), height()) * kCornerShare;
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
};

}  // namespace

GameAccAnimatedView::GameAccAnimatedView(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock) {
    build();
}

GameAccAnimatedView::GameAccAnimatedView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent), m_clock(clock) {
    setGeometry(frame);
    build();
}

void GameAccAnimatedView::build() {
    // Made in stacking order.
    bgView();
    gameIconView();
    blurImageView();
    effectView();
    progressView();
    accingView();
    iconView();
    layoutParts();
}

QWidget* GameAccAnimatedView::bgView() {
    if (!m_bgView) {
        m_bgView = new QWidget(this);
    }
    return m_bgView;
}

QLabel* GameAccAnimatedView::gameIconView() {
    if (!m_gameIconView) {
        m_gameIconView = new QLabel(bgView());
        m_gameIconView->setScaledContents(true);
    }
    return m_gameIconView;
}

QLabel* GameAccAnimatedView::blurImageView() {
    if (!m_blurImageView) {
        m_blurImageView = new QLabel(bgView());
        m_blurImageView->setScaledContents(true);
        m_blurImageView->hide();
    }
    return m_blurImageView;
}

QWidget* GameAccAnimatedView::effectView() {
    if (!m_effectView) {
        m_effectView = new RoundedShade(blurImageView());
        QPalette palette = m_effectView->palette();
        palette.setColor(QPalette::Window, hexColor("#000000", 0.4));
        m_effectView->setPalette(palette);
    }
    return m_effectView;
}

CircularProgressBarView* GameAccAnimatedView::progressView() {
    if (!m_progressView) {
        m_progressView =
            new CircularProgressBarView(m_clock, QRect(0, 0, kProgressSide, kProgressSide), this);
        m_progressView->hide();
        QPointer<GameAccAnimatedView> self(this);
        m_progressView->fininskBlock = [self] {
            if (!self) {
                return;
            }
            QMetaObject::invokeMethod(
                self,
                [self] {
                    self->m_progressView->hide();
                    if (self->fininskBlock) {
                        self->fininskBlock();
                    }
                },
                Qt::QueuedConnection);
        };
        m_progressView->progressBlock = [self](int value) {
            if (!self) {
                return;
            }
            QMetaObject::invokeMethod(
                self,
                [self, value] {
                    if (self->progressBlock) {
                        self->progressBlock(value);
                    }
                },
                Qt::QueuedConnection);
        };
    }
    return m_progressView;
}

GameAccLoadingView* GameAccAnimatedView::accingView() {
    if (!m_accingView) {
        m_accingView = new GameAccLoadingView(m_clock, QRect(0, 0, kSpinnerSide, kSpinnerSide), this);
        m_accingView->setAlphaValue(0);
    }
    return m_accingView;
}

QLabel* GameAccAnimatedView::iconView() {
    if (!m_iconView) {
        m_iconView = new QLabel(this);
        m_iconView->setScaledContents(true);
        GameAccStyle::setAlpha(m_iconView, 0);
    }
    return m_iconView;
}

void GameAccAnimatedView::setGamePicture(const QPixmap& picture) {
    const int side = std::max(width(), height());
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, side, side), side * kCornerShare, side * kCornerShare);
    gameIconView()->setPixmap(clippedSquare(picture, side, rounded));
    blurImageView()->setPixmap(blurred(picture, side));
    QPainterPath round;
    round.addEllipse(QRectF(0, 0, kIconSide, kIconSide));
    iconView()->setPixmap(clippedSquare(picture, kIconSide, round));
}

void GameAccAnimatedView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void GameAccAnimatedView::layoutParts() {
    const QRect all = rect();
    m_bgView->setGeometry(all);
    m_gameIconView->setGeometry(m_bgView->rect());
    m_blurImageView->setGeometry(m_bgView->rect());
    m_effectView->setGeometry(m_blurImageView->rect());
    const auto centred = [&all](int side) {
        return QRect((all.width() - side) / 2, (all.height() - side) / 2, side, side);
    };
    m_progressView->setGeometry(centred(kProgressSide));
    // The spinner turns about its own centre: it paints its turn about the
    // middle of its frame, which every layout puts back here.
    m_accingView->setGeometry(centred(kSpinnerSide));
    m_iconView->setGeometry(centred(kIconSide));
}
