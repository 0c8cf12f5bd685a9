// A soft chart colour theme registered as "westeros".
(function (root) {
  if (!root.echarts) return;
  root.echarts.registerTheme("westeros", {
    color: ["#516b91", "#59c4e6", "#edafda", "#93b7e3", "#a5e7f0", "#cbb0e3"],
    backgroundColor: "rgba(0,0,0,0)",
    title: {textStyle: {color: "#516b91"}, subtextStyle: {color: "#93b7e3"}},
    line: {itemStyle: {borderWidth: 2}, lineStyle: {width: 2}, symbolSize: 6, symbol: "emptyCircle", smooth: true},
    categoryAxis: {axisLine: {lineStyle: {color: "#cccccc"}}, splitLine: {show: false}},
    valueAxis: {axisLine: {show: false}, splitLine: {lineStyle: {color: ["#eeeeee"]}}},
    legend: {textStyle: {color: "#999999"}}
  });
})(this);
